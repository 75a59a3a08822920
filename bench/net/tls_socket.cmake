# The certificates and the scripted proxy come from the support fixtures.
kova_add_benchmark(NAME tls_socket_bench SOURCES net/tls_socket_bench.cpp DEPS kova-net kova-support-net)

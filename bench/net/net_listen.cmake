# The certificates and the transport come from the support fixtures.
kova_add_benchmark(NAME net_listen_bench SOURCES net/net_listen_bench.cpp DEPS kova-net kova-support-net)

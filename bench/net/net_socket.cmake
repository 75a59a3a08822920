kova_add_benchmark(NAME net_socket_bench SOURCES net/net_socket_bench.cpp DEPS kova-net kova-common)

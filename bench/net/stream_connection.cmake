kova_add_benchmark(NAME stream_connection_bench SOURCES net/stream_connection_bench.cpp DEPS kova-net kova-common kova-support-net)

kova_add_benchmark(NAME connection_options_bench SOURCES net/connection_options_bench.cpp DEPS kova-net)

kova_add_benchmark(NAME node_bench SOURCES common/node_bench.cpp DEPS kova-common)

kova_add_benchmark(NAME dispatcher_bench SOURCES common/dispatcher_bench.cpp DEPS kova-common)

kova_add_benchmark(NAME dispatcher_bench SOURCES dispatcher_bench.cpp DEPS kova-common)

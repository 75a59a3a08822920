kova_add_benchmark(NAME filesystem_bench SOURCES filesystem_bench.cpp DEPS kova-common)
kova_add_benchmark(NAME units_bench SOURCES units_bench.cpp DEPS kova-common)
kova_add_benchmark(NAME node_bench SOURCES node_bench.cpp DEPS kova-common)

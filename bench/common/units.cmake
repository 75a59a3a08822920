kova_add_benchmark(NAME units_bench SOURCES common/units_bench.cpp DEPS kova-common)

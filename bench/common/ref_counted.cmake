kova_add_benchmark(NAME ref_counted_bench SOURCES common/ref_counted_bench.cpp DEPS kova-common)

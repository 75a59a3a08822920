kova_add_benchmark(NAME filesystem_bench SOURCES common/filesystem_bench.cpp DEPS kova-common)

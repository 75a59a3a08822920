kova_add_benchmark(NAME string_format_bench SOURCES string_format_bench.cpp DEPS kova-common)

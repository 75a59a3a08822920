kova_add_benchmark(NAME string_format_bench SOURCES common/string_format_bench.cpp DEPS kova-common)

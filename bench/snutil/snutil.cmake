kova_add_benchmark(NAME snutil_bench SOURCES snutil/snutil_bench.cpp DEPS kova-snutil)

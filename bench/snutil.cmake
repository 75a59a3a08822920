kova_add_benchmark(NAME snutil_bench SOURCES snutil_bench.cpp DEPS kova-snutil)
kova_add_benchmark(NAME pnic_bench SOURCES pnic_bench.cpp DEPS kova-sndemux)

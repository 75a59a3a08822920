kova_add_benchmark(NAME pnic_bench SOURCES smartnic/pnic_bench.cpp DEPS kova-sndemux)

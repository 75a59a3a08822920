kova_add_benchmark(NAME metrics_bench SOURCES metrics_bench.cpp DEPS kova-metrics)

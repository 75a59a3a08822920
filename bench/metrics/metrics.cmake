kova_add_benchmark(NAME metrics_bench SOURCES metrics/metrics_bench.cpp DEPS kova-metrics)

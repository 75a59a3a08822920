# Registry cycle cost per key (noop and text publishers) and counter update latency during cycles.
kova_add_benchmark(NAME registry_bench SOURCES metrics/registry_bench.cpp DEPS kova-metrics)

kova_add_benchmark(NAME resolver_bench SOURCES net/resolver_bench.cpp DEPS kova-net)

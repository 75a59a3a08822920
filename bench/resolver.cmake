kova_add_benchmark(NAME resolver_bench SOURCES resolver_bench.cpp DEPS kova-net)

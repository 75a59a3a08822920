kova_add_benchmark(NAME timer_bench SOURCES timer_bench.cpp DEPS kova-common)

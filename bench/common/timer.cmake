kova_add_benchmark(NAME timer_bench SOURCES common/timer_bench.cpp DEPS kova-common)

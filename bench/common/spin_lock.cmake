kova_add_benchmark(NAME spin_lock_bench SOURCES common/spin_lock_bench.cpp DEPS kova-common)

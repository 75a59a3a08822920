kova_add_benchmark(NAME spin_lock_bench SOURCES spin_lock_bench.cpp DEPS kova-common)

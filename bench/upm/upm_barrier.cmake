# Profile manager barrier: 10,000 buffered updates handed over through the barrier callback,
# against handing the same map to the decoder directly.
kova_add_benchmark(NAME upm_barrier_bench SOURCES upm/upm_barrier_bench.cpp DEPS kova-upm kova-support-upm)

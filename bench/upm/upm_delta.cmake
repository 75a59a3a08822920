# Profile manager delta: one profile re-pointed between containers of 5,000 ports each (10,000
# entities affected), against a full recomputation of every entity of the same graph.
kova_add_benchmark(NAME upm_delta_bench SOURCES upm/upm_delta_bench.cpp DEPS kova-upm kova-support-upm)

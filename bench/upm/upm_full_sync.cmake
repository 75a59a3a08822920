# Profile manager full sync: 100,000 ports, 2,000 containers and 5,000 profiles parsed and built
# into the effective-profile table, against parsing the same updates alone; peak RSS reported.
kova_add_benchmark(NAME upm_full_sync_bench SOURCES upm/upm_full_sync_bench.cpp DEPS kova-upm kova-support-upm)

# Profile manager queries from 4 threads while deltas stream in, against the same queries on an
# idle table.
kova_add_benchmark(NAME upm_queries_bench SOURCES upm/upm_queries_bench.cpp DEPS kova-upm kova-support-upm)

kova_add_benchmark(NAME queue_bench SOURCES queue/queue_bench.cpp DEPS kova-queue)

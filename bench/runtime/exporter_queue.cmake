# The exporter queue against a bare std::deque with the same counter updates by hand.
kova_add_benchmark(NAME exporter_queue_bench SOURCES runtime/exporter_queue_bench.cpp DEPS kova-rpc)

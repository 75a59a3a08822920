# Transmit queues: the weighted round-robin queue set against a mutex-guarded deque, with and
# without connection metrics, and the queue latency counter against the plain latency counter.
kova_add_benchmark(NAME srr_queue_bench SOURCES srr_queue_bench.cpp DEPS kova-rpc)

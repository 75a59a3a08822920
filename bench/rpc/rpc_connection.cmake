# RPC connection base and its watchers: Retain/Unretain against a mutex-guarded counter, the
# keep-alive's per-frame call against a bare steady-clock read, and the memory of idle
# keep-alives (and pings) against bare one-shot timers.
kova_add_benchmark(NAME rpc_connection_bench SOURCES rpc/rpc_connection_bench.cpp DEPS kova-rpc)

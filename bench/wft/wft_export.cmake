# Span export: span creation through OTelTrace against a bare clock read, UDP export throughput
# and datagram fill against sendto of pre-encoded datagrams. Links the tracing layer's objects.
kova_add_benchmark(NAME wft_export_bench SOURCES wft/wft_export_bench.cpp DEPS kova-wft-trace-layer kova-wft)

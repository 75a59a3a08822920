# GetMetrics of a 10,000-key tree through the generated stub over a UNIX socket, against the
# in-process walk of the same tree plus one EchoTest round trip carrying the answer's size.
if(TARGET kova-support-rpc)
  kova_add_benchmark(NAME metrics_cli_bench SOURCES cli/metrics_cli_bench.cpp
    DEPS kova-metrics-cli kova-stub-cli kova-support-rpc)
endif()

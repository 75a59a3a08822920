# One report of the RPC publisher built and serialised from registries of 1k, 10k and 100k keys,
# against the same tree built with plain protobuf calls.
if(TARGET kova-support-runtime)
  kova_add_benchmark(NAME metrics_report_bench SOURCES runtime/metrics_report_bench.cpp
    DEPS kova-rpc kova-support-runtime)
endif()

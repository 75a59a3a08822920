# Health client C interface against its peers: struct2Pb against generated setters, the C send
# against the class interface's send, and the C event record against a plain calloc/copy loop.
if(TARGET kova-support-mev AND TARGET kova-mev-packed-test-messages)
  kova_add_benchmark(NAME mev_capi_bench SOURCES mev/mev_capi_bench.cpp
    DEPS kova-pmclient kova-support-mev kova-mev-packed-test-messages)
endif()

# Health client core against its peers: pushes through the registry against direct callback
# calls, collect-request turnaround against plain threads, the client's acked send against the
# link's, and the collector tick's offset from its aligned instant.
if(TARGET kova-support-mev)
  kova_add_benchmark(NAME mev_client_bench SOURCES mev/mev_client_bench.cpp DEPS kova-pmclient kova-support-mev)
endif()

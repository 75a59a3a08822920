# Health-agent link of libkova-pmclient against memcpy, recv, raw loopback peers and CopyFrom.
if(TARGET kova-support-mev)
  kova_add_benchmark(NAME mev_bench SOURCES mev/mev_bench.cpp DEPS kova-pmclient kova-support-mev)
endif()

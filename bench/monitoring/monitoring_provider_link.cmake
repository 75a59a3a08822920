# The provider link to a fake local provider: ProcessEventReport calls per second against
# EchoTest unary calls of the same payload size, and transition-to-arrival through the reporting
# worker against the same unary call made directly, both over the same topology.
if(TARGET kova-support-rpc)
  kova_add_benchmark(NAME monitoring_provider_link_bench SOURCES monitoring/monitoring_provider_link_bench.cpp
    DEPS kova-monitoring kova-snutil kova-support-monitoring kova-support-rpc)
endif()

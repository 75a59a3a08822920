# The certificates come from the test fixtures, which exist with the test build.
if(TARGET kova-testing-net)
  kova_add_benchmark(NAME net_listen_bench SOURCES net_listen_bench.cpp DEPS kova-net kova-testing-net)
endif()

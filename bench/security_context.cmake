# The certificates come from the test-certificate factory, which exists with the test build.
if(TARGET kova-testing-net)
  kova_add_benchmark(NAME security_context_bench SOURCES security_context_bench.cpp DEPS kova-net kova-testing-net)
endif()

# The certificates and the scripted proxy come from the test fixtures, which exist with the test build.
if(TARGET kova-testing-net)
  kova_add_benchmark(NAME tls_socket_bench SOURCES tls_socket_bench.cpp DEPS kova-net kova-testing-net)
endif()

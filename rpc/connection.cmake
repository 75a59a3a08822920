# The abstract RPC connection with its retain count and deferred close.
kova_library_sources(TARGET kova-rpc
  SOURCES connection.cpp
  PUBLIC_HEADERS connection.h
  DEPS kova-net kova-proto-rpc Boost::thread)

kova_add_test(NAME rpc_connection_test SOURCES tests/connection_test.cpp DEPS kova-rpc kova-testing-rpc)
kova_add_test(NAME rpc_connection_retain_concurrency_test SOURCES tests/connection_retain_concurrency_test.cpp
  DEPS kova-rpc kova-testing-rpc LABELS tsan)

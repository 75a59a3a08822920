# The RPC command-line service: services, connections and streams of the process.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_cli_service.cpp
  PUBLIC_HEADERS rpc_cli_service.h)
kova_add_test(NAME rpc_cli_service_test SOURCES tests/rpc_cli_service_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)

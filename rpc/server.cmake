# Server builder and server: registering services and listening through the RPC transport.
kova_library_sources(TARGET kova-rpc
  SOURCES server.cpp server_builder.cpp
  PUBLIC_HEADERS server.h server_builder.h
  DEPS kova-net Boost::thread)
kova_add_test(NAME rpc_server_test SOURCES tests/server_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-net)

# Connection identity: the RPC connection's priority and the description handed to keepers,
# the connection manager and the transport's handlers.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_info.cpp
  PUBLIC_HEADERS connection_info.h
  DEPS kova-net)

kova_add_test(NAME rpc_connection_info_test SOURCES tests/connection_info_test.cpp DEPS kova-rpc)

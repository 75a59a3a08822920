# RPC connection options: the value records every connection is made with.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_options.cpp
  PUBLIC_HEADERS connection_options.h)

kova_add_test(NAME rpc_connection_options_test SOURCES tests/connection_options_test.cpp DEPS kova-rpc)

# Call contexts: the request headers of a call and what the server knows of its caller.
kova_library_sources(TARGET kova-rpc
  SOURCES context.cpp
  PUBLIC_HEADERS context.h
  DEPS kova-net kova-proto-rpc)
kova_add_test(NAME rpc_context_test SOURCES tests/context_test.cpp DEPS kova-rpc kova-testing-net)

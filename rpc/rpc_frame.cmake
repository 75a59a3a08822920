# The RPC frame: header layouts, chunks, the writing and reading sides, traces.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_frame.cpp
  PUBLIC_HEADERS rpc_frame.h
  DEPS kova-proto-rpc)
kova_add_test(NAME rpc_frame_test SOURCES tests/rpc_frame_test.cpp DEPS kova-rpc kova-testing-rpc)
kova_add_test(NAME rpc_frame_allocation_test SOURCES tests/rpc_frame_allocation_test.cpp DEPS kova-rpc)

# Stream identity: priorities, sides, states, their names and the stream record.
kova_library_sources(TARGET kova-rpc
  SOURCES stream_info.cpp
  PUBLIC_HEADERS stream_info.h)
kova_add_test(NAME rpc_stream_info_test SOURCES tests/stream_info_test.cpp DEPS kova-rpc)

# The message envelope of a stream and the channel priorities.
kova_library_sources(TARGET kova-rpc
  SOURCES kova_rpc_message.cpp channel_priority.cpp
  PUBLIC_HEADERS kova_rpc_message.h channel_priority.h
  DEPS kova-proto-rpc)
kova_add_test(NAME rpc_message_test SOURCES tests/kova_rpc_message_test.cpp DEPS kova-rpc kova-testing-rpc)

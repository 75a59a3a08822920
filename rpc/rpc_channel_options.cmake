# Channel interfaces (the channel, its factory and its scheduler) and the channel options record.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_channel_options.cpp
  PUBLIC_HEADERS rpc_channel_options.h channel_scheduler.h)
kova_add_test(NAME rpc_channel_options_test SOURCES tests/rpc_channel_options_test.cpp DEPS kova-rpc)

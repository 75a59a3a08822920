# The channel scheduler: weighted round robin of channel turns on the user dispatcher.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_channel_scheduler.cpp
  PUBLIC_HEADERS rpc_channel_scheduler.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_channel_scheduler_test SOURCES tests/rpc_channel_scheduler_test.cpp
  DEPS kova-rpc kova-testing kova-testing-rpc)

# Status, close reasons, the "kova.rpc" error category and the short stream id.
kova_library_sources(TARGET kova-rpc
  SOURCES status.cpp close_reason.cpp error.cpp uuid_tail.cpp
  PUBLIC_HEADERS status.h close_reason.h error.h uuid_tail.h
  DEPS kova-proto-rpc Boost::system)
kova_add_test(NAME rpc_status_test SOURCES tests/status_test.cpp DEPS kova-rpc)

# Keep-alive and ping: the two watchers an RPC connection runs over itself, and the connection's
# side of their messages (answering requests, routing responses).
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_keep_alive.cpp
  PUBLIC_HEADERS rpc_keep_alive.h)

kova_add_test(NAME rpc_keep_alive_test SOURCES tests/rpc_keep_alive_test.cpp DEPS kova-rpc kova-testing-rpc)
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_ping.cpp
  PUBLIC_HEADERS rpc_ping.h)

kova_add_test(NAME rpc_ping_test SOURCES tests/rpc_ping_test.cpp DEPS kova-rpc kova-testing-rpc)
kova_library_sources(TARGET kova-rpc
  SOURCES keep_alive_handler.cpp
  PUBLIC_HEADERS keep_alive_handler.h)

kova_add_test(NAME rpc_keep_alive_handler_test SOURCES tests/keep_alive_handler_test.cpp
  DEPS kova-rpc kova-testing-rpc)

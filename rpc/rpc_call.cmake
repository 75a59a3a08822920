# The call state machine and its nine states.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_call.cpp call_states.cpp
  PUBLIC_HEADERS rpc_call.h detail/call_states.h)
kova_add_test(NAME rpc_call_test SOURCES tests/rpc_call_test.cpp DEPS kova-rpc kova-testing-rpc)
kova_add_test(NAME rpc_call_concurrency_test SOURCES tests/call_concurrency_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net LABELS tsan)

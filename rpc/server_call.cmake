# Server calls, Accept and the consumers that feed generated method handlers.
kova_library_sources(TARGET kova-rpc
  SOURCES server_call.cpp detail/service_gate.cpp
  PUBLIC_HEADERS server_call.h detail/service_gate.h)
kova_add_test(NAME rpc_server_call_test SOURCES tests/server_call_test.cpp DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_service_gate_test SOURCES tests/service_gate_test.cpp DEPS kova-rpc kova-testing LABELS tsan)

# Header templates of client streaming calls.
kova_library_sources(TARGET kova-rpc
  PUBLIC_HEADERS stream_consumer.h call_handle.h async_call.h)
kova_add_test(NAME rpc_client_templates_test SOURCES tests/client_templates_test.cpp DEPS kova-rpc kova-testing-rpc)

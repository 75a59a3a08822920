# Gateway forwarding: stream forwarders and the remote services' forwarders and resolution.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_stream_forwarder_impl.cpp remote_service_impl.cpp
  PUBLIC_HEADERS rpc_stream_forwarder_impl.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_gateway_test SOURCES tests/gateway_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)

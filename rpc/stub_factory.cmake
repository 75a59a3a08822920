# Stub factory: asynchronous typed stub creation with retries and a time-out.
kova_library_sources(TARGET kova-rpc
  SOURCES stub_factory.cpp
  PUBLIC_HEADERS stub_factory.h stub_creator.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_stub_factory_test SOURCES tests/stub_factory_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)

# The service registry: local services and methods by name, their options, the stream hooks.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_service_registry.cpp
  PUBLIC_HEADERS service_registry.h rpc_service_registry.h detail/connection_peers.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_service_registry_test SOURCES tests/rpc_service_registry_test.cpp
  DEPS kova-rpc kova-testing)

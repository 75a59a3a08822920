# The endpoint-id and service-name resolvers of the RPC transport (over the resolver template).
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_endpoint_resolver.cpp rpc_service_resolver.cpp
  PUBLIC_HEADERS rpc_endpoint_resolver.h rpc_service_resolver.h detail/rpc_name_resolver.h)
kova_add_test(NAME rpc_resolvers_test SOURCES tests/rpc_resolvers_test.cpp DEPS kova-rpc kova-testing-rpc)

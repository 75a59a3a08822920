# Stub resolver: one shared stub per endpoint over the resolver template (header code compiled
# into its users), and the stream proxy's log threshold it logs with.
kova_library_sources(TARGET kova-rpc
  SOURCES proxy_log.cpp
  PUBLIC_HEADERS proxy_log.h stub_resolver.h rpc_stub_resolver.h)
kova_add_test(NAME rpc_stub_resolver_test SOURCES tests/rpc_stub_resolver_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)
kova_add_test(NAME rpc_stubs_concurrency_test SOURCES tests/rpc_stubs_concurrency_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc LABELS tsan)

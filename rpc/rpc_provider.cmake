# The RPC provider interface (AsioKovaRpcProvider itself compiles with the connection sources,
# whose connections read its watcher hook).
kova_library_sources(TARGET kova-rpc
  PUBLIC_HEADERS kova_rpc_provider.h
  DEPS kova-metrics Boost::thread)
# The connection manager over the provider's keepers and transport.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_manager.cpp
  PUBLIC_HEADERS connection_manager.h)
kova_add_test(NAME rpc_asio_kova_rpc_provider_test SOURCES tests/asio_kova_rpc_provider_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-net)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(rpc_asio_kova_rpc_provider_test PRIVATE
    KOVA_ECHO_TEST_SERVER="$<TARGET_FILE:kova_echo_test_server>")
  add_dependencies(rpc_asio_kova_rpc_provider_test kova_echo_test_server)
endif()
kova_add_test(NAME rpc_asio_kova_rpc_provider_ids_test SOURCES tests/asio_kova_rpc_provider_ids_test.cpp
  DEPS kova-rpc kova-testing-rpc)
kova_add_test(NAME rpc_connection_manager_test SOURCES tests/connection_manager_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)

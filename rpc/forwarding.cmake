# Gateway forwarding: stream forwarders and the remote services' forwarders and resolution.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_stream_forwarder_impl.cpp remote_service_impl.cpp
  PUBLIC_HEADERS rpc_stream_forwarder_impl.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_gateway_test SOURCES tests/gateway_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)
# Three processes: the gateway program (testing/rpc/tools, built only with tests) in front of
# the echo test server, this process the client.
if(KOVA_BUILD_TESTS)
  add_executable(kova_rpc_gateway_node ${PROJECT_SOURCE_DIR}/testing/rpc/tools/gateway_node.cpp)
  target_link_libraries(kova_rpc_gateway_node PRIVATE kova-support-rpc kova-support-net)
endif()
kova_add_test(NAME rpc_gateway_topology_test SOURCES tests/gateway_topology_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-net TIMEOUT 600)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(rpc_gateway_topology_test PRIVATE
    KOVA_ECHO_TEST_SERVER="$<TARGET_FILE:kova_echo_test_server>"
    KOVA_RPC_GATEWAY_NODE="$<TARGET_FILE:kova_rpc_gateway_node>")
  add_dependencies(rpc_gateway_topology_test kova_echo_test_server kova_rpc_gateway_node)
endif()

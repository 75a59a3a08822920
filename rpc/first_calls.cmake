# Calls between processes: the server program of the test protocol (testing/rpc/tools) and the
# tests that run it and call it through generated stubs over TCP, UNIX and TLS.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS)
  add_executable(kova_echo_test_server ${PROJECT_SOURCE_DIR}/testing/rpc/tools/echo_test_server.cpp)
  target_link_libraries(kova_echo_test_server PRIVATE kova-support-rpc kova-support-net)
endif()
kova_add_test(NAME rpc_first_calls_test SOURCES tests/first_calls_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-net TIMEOUT 600)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(rpc_first_calls_test PRIVATE
    KOVA_ECHO_TEST_SERVER="$<TARGET_FILE:kova_echo_test_server>")
  add_dependencies(rpc_first_calls_test kova_echo_test_server)
endif()

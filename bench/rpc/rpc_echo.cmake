# kova's side of the RPC comparison: generated EchoTest stubs calling the echo test server
# program over TCP, UNIX and TLS, beside a raw asio echo of the same frame bytes.
# bench/rpc/run_rpc_compare.sh runs it with grpc_echo_bench.
if(TARGET kova-support-rpc AND TARGET kova_echo_test_server)
  kova_add_benchmark(NAME rpc_echo_bench SOURCES rpc/rpc_echo_bench.cpp
    DEPS kova-rpc kova-support-rpc kova-support-net)
  target_compile_definitions(rpc_echo_bench PRIVATE KOVA_ECHO_TEST_SERVER="$<TARGET_FILE:kova_echo_test_server>")
  add_dependencies(rpc_echo_bench kova_echo_test_server)
endif()

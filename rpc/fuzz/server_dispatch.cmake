# Fuzz target of server dispatch through generated code (seed corpus in
# fuzz/corpus/rpc_server_dispatch/): the registry's generated EchoTest and RpcCliService services
# behind server calls. The fuzz build has no test helpers, so the doubles and the test
# protocol's service are compiled in; its generated pair comes from kova-test-stubs.
if(TARGET kova-test-stubs)
  kova_add_fuzz_target(NAME rpc_server_dispatch
    SOURCES fuzz/rpc_server_dispatch.cc ${PROJECT_SOURCE_DIR}/testing/rpc/recording_call_channel.cpp
            ${PROJECT_SOURCE_DIR}/testing/rpc/call_doubles.cpp ${PROJECT_SOURCE_DIR}/testing/rpc/echo_test_impl.cpp
    DEPS kova-rpc kova-test-stubs
    CORPUS fuzz/corpus/rpc_server_dispatch)
endif()

# The RPC comparison through the RPC provider in one binary: kova's stubs from the provider's
# stub factory against the echo test server program, the reference stack (gRPC C++ from
# Debian, its service generated from grpc_compare.proto) and the raw asio echo, in one run
# with the ratios printed at the end. Skipped without libgrpc++-dev or protobuf-compiler-grpc.
if(KOVA_BUILD_BENCHMARKS AND TARGET kova-support-rpc AND TARGET kova_echo_test_server)
  find_package(gRPC CONFIG QUIET)
  find_program(KOVA_GRPC_CPP_PLUGIN grpc_cpp_plugin)
  if(NOT gRPC_FOUND OR NOT KOVA_GRPC_CPP_PLUGIN)
    message(STATUS "rpc_provider_compare_bench: libgrpc++-dev or protobuf-compiler-grpc is missing; skipped")
  else()
    set(_compare_out ${PROJECT_BINARY_DIR}/bench/grpc_compare_generated)
    set(_compare_proto_dir ${CMAKE_CURRENT_SOURCE_DIR}/rpc)
    add_custom_command(
      OUTPUT ${_compare_out}/grpc_compare.pb.h ${_compare_out}/grpc_compare.pb.cc
             ${_compare_out}/grpc_compare.grpc.pb.h ${_compare_out}/grpc_compare.grpc.pb.cc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_compare_out}
      COMMAND protobuf::protoc --cpp_out=${_compare_out} --grpc_out=${_compare_out}
              --plugin=protoc-gen-grpc=${KOVA_GRPC_CPP_PLUGIN}
              -I ${KOVA_PROTO_ROOT} -I ${_compare_proto_dir} ${_compare_proto_dir}/grpc_compare.proto
      DEPENDS ${_compare_proto_dir}/grpc_compare.proto ${KOVA_PROTO_ROOT}/test/kova_test.proto protobuf::protoc
      COMMENT "protoc bench/rpc/grpc_compare.proto"
      VERBATIM)
    kova_add_benchmark(NAME rpc_provider_compare_bench
      SOURCES rpc/rpc_provider_compare_bench.cpp ${_compare_out}/grpc_compare.pb.cc
              ${_compare_out}/grpc_compare.grpc.pb.cc
      DEPS kova-rpc kova-test-stubs kova-support-rpc kova-support-net gRPC::grpc++)
    target_include_directories(rpc_provider_compare_bench PRIVATE ${_compare_out})
    set_source_files_properties(${_compare_out}/grpc_compare.pb.cc ${_compare_out}/grpc_compare.grpc.pb.cc
      PROPERTIES COMPILE_OPTIONS -w)
    target_compile_definitions(rpc_provider_compare_bench PRIVATE
      KOVA_ECHO_TEST_SERVER="$<TARGET_FILE:kova_echo_test_server>")
    add_dependencies(rpc_provider_compare_bench kova_echo_test_server)
  endif()
endif()

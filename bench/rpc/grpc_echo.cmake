# The reference RPC stack's side of the RPC comparison, over the same test messages. Only this
# benchmark links it (kova_check_layering refuses it for every deliverable); without
# libgrpc++-dev or protobuf-compiler-grpc it is skipped.
if(KOVA_BUILD_BENCHMARKS AND TARGET kova-test-messages AND TARGET kova-support-net)
  find_package(gRPC CONFIG QUIET)
  find_program(KOVA_GRPC_CPP_PLUGIN grpc_cpp_plugin)
  if(NOT gRPC_FOUND OR NOT KOVA_GRPC_CPP_PLUGIN)
    message(STATUS "grpc_echo_bench: libgrpc++-dev or protobuf-compiler-grpc is missing; "
      "the RPC comparison benchmark is skipped")
  else()
    set(_grpc_out ${PROJECT_BINARY_DIR}/bench/grpc_generated)
    add_custom_command(
      OUTPUT ${_grpc_out}/test/kova_test.grpc.pb.h ${_grpc_out}/test/kova_test.grpc.pb.cc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_grpc_out}
      COMMAND protobuf::protoc --grpc_out=${_grpc_out} --plugin=protoc-gen-grpc=${KOVA_GRPC_CPP_PLUGIN}
              -I ${KOVA_PROTO_ROOT} ${KOVA_PROTO_ROOT}/test/kova_test.proto
      DEPENDS ${KOVA_PROTO_ROOT}/test/kova_test.proto protobuf::protoc
      COMMENT "grpc_cpp_plugin test/kova_test.proto"
      VERBATIM)
    kova_add_benchmark(NAME grpc_echo_bench
      SOURCES rpc/grpc_echo_bench.cpp ${_grpc_out}/test/kova_test.grpc.pb.cc
      DEPS kova-test-messages kova-support-net gRPC::grpc++)
    target_include_directories(grpc_echo_bench PRIVATE ${_grpc_out})
    set_source_files_properties(${_grpc_out}/test/kova_test.grpc.pb.cc PROPERTIES COMPILE_OPTIONS -w)
  endif()
endif()

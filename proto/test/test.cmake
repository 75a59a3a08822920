# Test-only protocol libraries of the RPC call tests, static, for test, benchmark and fuzz
# binaries only, never installed and never linked by a deliverable:
# - kova-test-messages: protoc's output of the test packages (ostrim.kova.test, the generator's
#   shapes and a file without services);
# - kova-test-stubs: the plugin's output of the same files (services and stubs), compiled with
#   the project's warnings as errors, over libkova-rpc.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS OR KOVA_FUZZ)
  set(kova_test_protos test/kova_test.proto test/kova_shapes_test.proto test/kova_empty_test.proto)
  _kova_claim_protos(kova-test-messages ${kova_test_protos})
  _kova_proto_generate(kova_test_proto_files cpp EXTENSIONS .pb.h .pb.cc PROTOS ${kova_test_protos})
  set(kova_test_proto_sources ${kova_test_proto_files})
  list(FILTER kova_test_proto_sources INCLUDE REGEX "\\.cc$")
  add_library(kova-test-messages STATIC ${kova_test_proto_sources})
  set_target_properties(kova-test-messages PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kova-test-messages PRIVATE -w)
  target_include_directories(kova-test-messages PUBLIC ${KOVA_GENERATED_DIR})
  target_link_libraries(kova-test-messages PUBLIC protobuf::libprotobuf kova-proto-core)

  kova_generate_stubs(kova_test_stub_files PROTOS ${kova_test_protos})
  set(kova_test_stub_sources ${kova_test_stub_files})
  list(FILTER kova_test_stub_sources INCLUDE REGEX "\\.cc$")
  add_library(kova-test-stubs STATIC ${kova_test_stub_sources})
  set_target_properties(kova-test-stubs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kova-test-stubs PRIVATE -Werror)
  if(KOVA_SANITIZE OR KOVA_TSAN)
    # gcc's sanitizer instrumentation gives false maybe-uninitialized reports in the handlers.
    target_compile_options(kova-test-stubs PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_link_libraries(kova-test-stubs PUBLIC kova-test-messages kova-rpc)
endif()

# Test-only message library of the RPC call tests (package ostrim.kova.test): a static library
# for test, benchmark and fuzz binaries only, never installed and never linked by a deliverable.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS OR KOVA_FUZZ)
  _kova_claim_protos(kova-test-messages test/kova_test.proto)
  _kova_proto_generate(kova_test_proto_files cpp EXTENSIONS .pb.h .pb.cc PROTOS test/kova_test.proto)
  set(kova_test_proto_sources ${kova_test_proto_files})
  list(FILTER kova_test_proto_sources INCLUDE REGEX "\\.cc$")
  add_library(kova-test-messages STATIC ${kova_test_proto_sources})
  set_target_properties(kova-test-messages PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kova-test-messages PRIVATE -w)
  target_include_directories(kova-test-messages PUBLIC ${KOVA_GENERATED_DIR})
  target_link_libraries(kova-test-messages PUBLIC protobuf::libprotobuf)
endif()

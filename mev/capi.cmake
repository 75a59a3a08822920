# The C interface: the 30 functions of mev_pm_client.h (declared with the library in
# CMakeLists.txt), the adapters and tables of C collectors and event callbacks, and the packed
# struct conversion of the records C callers hand over.
kova_library_sources(TARGET kova-pmclient
  SOURCES mev_pm_client.cpp mev_pm_client_cb_wrapper.cpp pb_convertor.cpp
  PUBLIC_HEADERS mev_pm_client_cb_wrapper.h pb_convertor.h
  DEPS kova-common)

# The messages of the conversion tests and benchmark, compiled into those binaries only.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS)
  set(mev_packed_dir ${CMAKE_CURRENT_BINARY_DIR}/packed-test-messages)
  set(mev_packed_proto ${CMAKE_CURRENT_SOURCE_DIR}/tests/proto/mev_packed_test.proto)
  add_custom_command(
    OUTPUT ${mev_packed_dir}/mev_packed_test.pb.h ${mev_packed_dir}/mev_packed_test.pb.cc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${mev_packed_dir}
    COMMAND protobuf::protoc --cpp_out=${mev_packed_dir} -I ${CMAKE_CURRENT_SOURCE_DIR}/tests/proto ${mev_packed_proto}
    DEPENDS ${mev_packed_proto} protobuf::protoc
    COMMENT "protoc (cpp) mev_packed_test.proto"
    VERBATIM)
  add_library(kova-mev-packed-test-messages STATIC ${mev_packed_dir}/mev_packed_test.pb.cc)
  set_target_properties(kova-mev-packed-test-messages PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kova-mev-packed-test-messages PRIVATE -w)
  target_include_directories(kova-mev-packed-test-messages PUBLIC ${mev_packed_dir})
  target_link_libraries(kova-mev-packed-test-messages PUBLIC protobuf::libprotobuf)
endif()

kova_add_test(NAME mev_pb_convertor_test SOURCES tests/mev_pb_convertor_test.cpp
  DEPS kova-pmclient kova-mev-packed-test-messages)
kova_add_test(NAME mev_capi_test SOURCES tests/mev_capi_test.cpp DEPS kova-pmclient kova-testing-mev TIMEOUT 300)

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

# A C agent program built with gcc as C11 through the installed tree's pkg-config file (so the
# installed header and library serve C), run in a private network namespace against the fake
# agent; a second C program declares the 30 names itself and links.
if(KOVA_BUILD_TESTS)
  find_program(KOVA_MEV_GCC gcc REQUIRED)
  _kova_sanitizer_flags(mev_c_flags)
  list(JOIN mev_c_flags " " mev_c_flags)
  set(mev_c_work ${CMAKE_CURRENT_BINARY_DIR}/c-programs)
  add_test(NAME mev_c_programs_build
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/c/build_c_programs.sh ${CMAKE_INSTALL_PREFIX}
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/c ${mev_c_work} ${KOVA_MEV_GCC} "${mev_c_flags}")
  set_tests_properties(mev_c_programs_build PROPERTIES FIXTURES_SETUP mev_c_programs TIMEOUT 300)
endif()
kova_add_test(NAME mev_c_program_test SOURCES tests/mev_c_program_test.cpp DEPS kova-pmclient kova-testing-mev
  NETNS TIMEOUT 300)
if(TARGET mev_c_program_test)
  set_tests_properties(mev_c_program_test PROPERTIES FIXTURES_REQUIRED mev_c_programs
    ENVIRONMENT KOVA_MEV_C_PROGRAM=${mev_c_work}/mev_capi_program)
endif()

# Independent check of the frame layout: the frame writer's table decoded by the Python decoder
# (protobuf's own runtime) and by protoc --decode_raw.
if(KOVA_BUILD_TESTS)
  add_executable(rpc_frame_writer ${PROJECT_SOURCE_DIR}/testing/rpc/tools/rpc_frame_writer.cpp)
  target_link_libraries(rpc_frame_writer PRIVATE kova-testing-rpc)
  add_test(NAME rpc_frame_layout_check
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/testing/rpc/check_frame_layout.py
            $<TARGET_FILE:rpc_frame_writer> ${PROJECT_BINARY_DIR}/generated/python
            $<TARGET_FILE:protobuf::protoc> ${CMAKE_CURRENT_BINARY_DIR}/frame_layout)
  set_tests_properties(rpc_frame_layout_check PROPERTIES TIMEOUT 120)
endif()

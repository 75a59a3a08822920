# cmake -DPROTOC=... -DROOT=<import root> -DOUT=<scratch dir> -P protoc_clean.cmake
# Every .proto compiles for C++ and Python with no diagnostic at all.
file(GLOB_RECURSE protos RELATIVE ${ROOT} ${ROOT}/*.proto)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
foreach(proto IN LISTS protos)
  execute_process(COMMAND ${PROTOC} -I ${ROOT} --cpp_out=${OUT} --python_out=${OUT} ${proto}
    WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "protoc ${proto}: exit ${rc}\n${out}${err}")
  endif()
  message(STATUS "clean: ${proto}")
endforeach()

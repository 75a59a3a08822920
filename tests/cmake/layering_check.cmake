# cmake -DKOVA_HELPERS=... -DLIB=kova-x -DDEPS="a;b" [-DPROTO_ROWS="kova-proto-a=kova-proto-b,kova-proto-c|..."]
#       -P layering_check.cmake
cmake_minimum_required(VERSION 3.25)
macro(set_target_properties)
endmacro()
include(${KOVA_HELPERS})
# Message-library rows as kova_add_proto_library would record them.
string(REPLACE "|" ";" proto_rows "${PROTO_ROWS}")
foreach(row IN LISTS proto_rows)
  string(FIND "${row}" "=" eq)
  string(SUBSTRING "${row}" 0 ${eq} proto_name)
  math(EXPR after "${eq} + 1")
  string(SUBSTRING "${row}" ${after} -1 proto_deps)
  string(REPLACE "," ";" proto_deps "${proto_deps}")
  kova_set_proto_row(${proto_name} ${proto_deps})
endforeach()
kova_check_layering(${LIB} ${DEPS})
message(STATUS "layering ok: ${LIB} -> ${DEPS}")

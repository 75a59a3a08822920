# cmake -DKOVA_HELPERS=... -DLIB=kova-x -DDEPS="a;b" -P layering_check.cmake
cmake_minimum_required(VERSION 3.25)
macro(set_target_properties)
endmacro()
include(${KOVA_HELPERS})
kova_check_layering(${LIB} ${DEPS})
message(STATUS "layering ok: ${LIB} -> ${DEPS}")

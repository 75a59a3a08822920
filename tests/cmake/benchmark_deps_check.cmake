# cmake -DKOVA_HELPERS=... -DNAME=x_bench -DDEPS="a;b" -P benchmark_deps_check.cmake
# Declares a benchmark with those dependencies as a fragment would (benchmarks off, so nothing
# is built): only the dependency checks run.
cmake_minimum_required(VERSION 3.25)
macro(set_target_properties)
endmacro()
include(${KOVA_HELPERS})
kova_add_benchmark(NAME ${NAME} SOURCES none.cpp DEPS ${DEPS})
message(STATUS "benchmark dependencies ok: ${NAME} -> ${DEPS}")

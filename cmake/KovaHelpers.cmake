# Project helpers: one shared library per deliverable, tests, benchmarks and examples.
#
# The layering table below is the only place that says which deliverable may link which.
# kova_add_library refuses any other kova dependency at configure time, so the layers
# stay as designed.

set(_kova_below_rpc kova-common kova-crypto kova-net kova-metrics)
set(_kova_rpc_and_below kova-rpc ${_kova_below_rpc})
set(_kova_tarkdb_and_below kova-tarkdb ${_kova_rpc_and_below})

# Platform stand-ins (the logging library) may be linked by every deliverable.
set(KOVA_PLATFORM_ANY kova-core)

set(KOVA_ALLOWED_kova-core "")
set(KOVA_ALLOWED_kova-zantuser "")
set(KOVA_ALLOWED_kova-common "")
set(KOVA_ALLOWED_kova-crypto kova-common)
set(KOVA_ALLOWED_kova-net kova-common kova-crypto)
set(KOVA_ALLOWED_kova-metrics kova-common)
set(KOVA_ALLOWED_kova-rpc ${_kova_below_rpc} PROTO)
set(KOVA_ALLOWED_kova-tarkdb ${_kova_rpc_and_below} PROTO)
set(KOVA_ALLOWED_kova-wft kova-common kova-tarkdb)
set(KOVA_ALLOWED_kova-pmclient kova-common)
set(KOVA_ALLOWED_kova-snutil kova-common kova-zantuser)
set(KOVA_ALLOWED_kova-monitoring kova-rpc kova-net kova-common kova-snutil kova-zantuser PROTO)
set(KOVA_ALLOWED_kova-upm kova-wft kova-snutil ${_kova_tarkdb_and_below} PROTO)
set(KOVA_ALLOWED_kova-sndemux ${_kova_tarkdb_and_below} kova-zantuser PROTO)
set(KOVA_ALLOWED_kova-snops kova-zantuser)
set(KOVA_ALLOWED_kova-profiling kova-metrics kova-common)
set(KOVA_ALLOWED_kova-metrics-cli kova-rpc kova-metrics PROTO)
set(KOVA_ALLOWED_kova-rcf kova-common PROTO)
set(KOVA_ALLOWED_kova-queue kova-common)

set(KOVA_LIBRARIES "" CACHE INTERNAL "deliverables defined so far")

include(${CMAKE_CURRENT_LIST_DIR}/KovaProto.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/KovaFuzz.cmake)

# kova_check_layering(<name> <dep>...): fatal error on a kova dependency the table does not allow.
#   A message library (kova-proto-*) has its row from kova_add_proto_library: the message
#   libraries it imports. A deliverable may link message libraries when its row lists PROTO.
function(kova_check_layering name)
  if(name MATCHES "^kova-proto-")
    get_property(defined GLOBAL PROPERTY KOVA_PROTO_ROW_DEFINED_${name})
    if(NOT defined)
      message(FATAL_ERROR "kova_add_library: '${name}' is not a message library of kova_add_proto_library")
    endif()
    get_property(allowed GLOBAL PROPERTY KOVA_PROTO_ROW_${name})
  elseif(DEFINED KOVA_ALLOWED_${name})
    set(allowed ${KOVA_ALLOWED_${name}} ${KOVA_PLATFORM_ANY})
  else()
    message(FATAL_ERROR "kova_add_library: '${name}' is not a deliverable of the layering table")
  endif()
  foreach(dep IN LISTS ARGN)
    string(REGEX REPLACE "^kova::" "kova-" dep_name "${dep}")
    if(NOT dep_name MATCHES "^kova-")
      continue()  # outside libraries (Boost, OpenSSL, ...) are the area's own business
    endif()
    if(dep_name IN_LIST allowed)
      continue()
    endif()
    if(dep_name MATCHES "^kova-proto-" AND "PROTO" IN_LIST allowed)
      continue()
    endif()
    message(FATAL_ERROR "kova layering: ${name} may not link ${dep_name} (allowed: ${allowed})")
  endforeach()
endfunction()

# kova_add_library(NAME kova-x SOURCES ... [PUBLIC_HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...]
#                  [UNDEFINED_FROM_HOST])
#   Makes the shared library libkova-x.so.<version> with target kova-x and alias kova::x,
#   installs its public headers under include/kova/<path from the source root>, exports it
#   in the kova CMake package and writes kova-x.pc. Every library links with
#   -Wl,--no-undefined, except one marked UNDEFINED_FROM_HOST: that one uses the logging
#   library the loading process already has, so the logger's symbols stay undefined in it
#   (only libkova-snops; tests/cmake checks both sides).
function(kova_add_library)
  cmake_parse_arguments(ARG "UNDEFINED_FROM_HOST" "NAME" "SOURCES;PUBLIC_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  kova_check_layering(${ARG_NAME} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  string(REGEX REPLACE "^kova-" "" export_name "${ARG_NAME}")

  add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
  add_library(kova::${export_name} ALIAS ${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES
    OUTPUT_NAME ${ARG_NAME}
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET default
    # Installed libraries find the kova libraries they link beside themselves, so a consumer
    # of an installed tree outside the system paths resolves libkova-rpc -> libkova-common.
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${ARG_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kova>)
  if(ARG_PUBLIC_HEADERS)
    target_sources(${ARG_NAME} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}
      FILES ${ARG_PUBLIC_HEADERS})
  endif()
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_UNDEFINED_FROM_HOST)
    target_link_options(${ARG_NAME} PRIVATE -Wl,--no-undefined)
  endif()

  install(TARGETS ${ARG_NAME} EXPORT kovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova)

  # pkg-config: the kova dependencies become Requires, so flags come transitively.
  set(requires "")
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    string(REGEX REPLACE "^kova::" "kova-" dep_name "${dep}")
    if(dep_name MATCHES "^kova-")
      list(APPEND requires ${dep_name})
    endif()
  endforeach()
  list(JOIN requires ", " KOVA_PC_REQUIRES)
  set(KOVA_PC_NAME ${ARG_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(libs ${KOVA_LIBRARIES} ${ARG_NAME})
  set(KOVA_LIBRARIES "${libs}" CACHE INTERNAL "deliverables defined so far")
endfunction()

# kova_add_test(NAME x SOURCES ... [DEPS ...] [TIMEOUT s] [LABELS ...]): a GoogleTest binary run by ctest.
function(kova_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} kova-testing GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# kova_add_benchmark(NAME x SOURCES ... [DEPS ...]): a Google Benchmark binary in bench/.
function(kova_add_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT KOVA_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# kova_add_example(NAME x SOURCES ... [DEPS ...]): a demonstration program that scripts/setup.sh
# runs after the build; it must finish by itself and exit 0.
function(kova_add_example)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples-bin)
endfunction()

# Writes the kova CMake package (find_package(kova) gives kova::<name> targets).
function(kova_install_package)
  set(cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/kova)
  install(EXPORT kovaTargets NAMESPACE kova:: DESTINATION ${cfgdir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kovaConfig.cmake INSTALL_DESTINATION ${cfgdir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kovaConfig.cmake ${PROJECT_BINARY_DIR}/kovaConfigVersion.cmake
    DESTINATION ${cfgdir})
endfunction()

# kova_library_sources(TARGET kova-x [SOURCES ...] [PUBLIC_HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
#   Adds a fragment's sources, installed headers and (layering-checked) dependencies to a
#   deliverable declared elsewhere. An area whose library grows from several parts keeps one
#   fragment per part (`<area>/<part>.cmake`), so the parts never edit the same file.
function(kova_library_sources)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES;PUBLIC_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  kova_check_layering(${ARG_TARGET} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  if(ARG_SOURCES)
    target_sources(${ARG_TARGET} PRIVATE ${ARG_SOURCES})
  endif()
  if(ARG_PUBLIC_HEADERS)
    target_sources(${ARG_TARGET} PUBLIC FILE_SET HEADERS FILES ${ARG_PUBLIC_HEADERS})
  endif()
  if(ARG_DEPS OR ARG_PRIVATE_DEPS)
    target_link_libraries(${ARG_TARGET} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# kova_include_fragments(): includes every *.cmake fragment of this folder and its subfolders.
macro(kova_include_fragments)
  file(GLOB_RECURSE _kova_fragments CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _kova_fragments)
  foreach(_kova_fragment IN LISTS _kova_fragments)
    include(${_kova_fragment})
  endforeach()
endmacro()

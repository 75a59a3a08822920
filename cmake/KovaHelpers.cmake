# Project helpers: one shared library per deliverable, tests, benchmarks and examples.
#
# Two tables below say how the project is laid out. The folder table says which folder builds
# which deliverables; the top CMakeLists.txt, testing/ and bench/ all walk it, so a later area
# only adds its folder. The layering table says which deliverable may link which;
# kova_add_library refuses any other kova dependency at configure time, so the layers stay as
# designed.

# kova_folder(<folder> <deliverable>...): one row of the folder table, bottom layer first.
#   The first folder naming a deliverable declares it (kova_add_library); later folders naming it
#   add to it (kova_library_sources). A name ending in "*" stands for a family of deliverables.
#   testing/<folder>/ fixtures link these deliverables, bench/<folder>/ holds their benchmarks.
macro(kova_folder folder)
  list(APPEND KOVA_FOLDERS ${folder})
  set(KOVA_FOLDER_${folder} ${ARGN})
endmacro()

set(KOVA_FOLDERS "")
kova_folder(platform/logging kova-core)
kova_folder(platform/zantuser kova-zantuser)
kova_folder(common kova-common)
kova_folder(crypto kova-crypto)
kova_folder(net kova-net)
kova_folder(metrics kova-metrics)
kova_folder(proto kova-proto-*)
kova_folder(rpc kova-rpc)
kova_folder(runtime kova-rpc)
kova_folder(proxy kova-rpc)
kova_folder(tarkdb kova-tarkdb)
kova_folder(wft kova-wft)
kova_folder(mev kova-pmclient)
kova_folder(snutil kova-snutil)
kova_folder(monitoring kova-monitoring)
kova_folder(upm kova-upm)
kova_folder(smartnic kova-sndemux kova-snops)
kova_folder(profiling kova-profiling)
kova_folder(cli kova-metrics-cli)
kova_folder(rcf kova-rcf)
kova_folder(queue kova-queue)

# Top folders that build no deliverable.
set(KOVA_OTHER_FOLDERS bench cmake examples scripts testing tests tools)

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
set(KOVA_ALLOWED_kova-tarkdb ${_kova_rpc_and_below} kova-stub-tarkdb PROTO)
set(KOVA_ALLOWED_kova-wft kova-common kova-tarkdb)
set(KOVA_ALLOWED_kova-pmclient kova-common PROTO)
set(KOVA_ALLOWED_kova-snutil kova-common kova-zantuser)
set(KOVA_ALLOWED_kova-monitoring kova-rpc kova-net kova-common kova-snutil kova-zantuser kova-stub-monitoring PROTO)
set(KOVA_ALLOWED_kova-upm kova-wft kova-snutil ${_kova_tarkdb_and_below} PROTO)
set(KOVA_ALLOWED_kova-sndemux ${_kova_tarkdb_and_below} kova-zantuser PROTO)
set(KOVA_ALLOWED_kova-snops kova-zantuser)
set(KOVA_ALLOWED_kova-profiling kova-metrics kova-common)
set(KOVA_ALLOWED_kova-metrics-cli kova-rpc kova-metrics kova-stub-cli PROTO)
set(KOVA_ALLOWED_kova-rcf kova-common PROTO)
set(KOVA_ALLOWED_kova-queue kova-common)
# Stub libraries of later packages (kova-stub-<package>, made by kova_add_proto_library STUBS)
# sit above libkova-rpc: each row allows kova-rpc and the message libraries the package needs,
# e.g. set(KOVA_ALLOWED_kova-stub-<package> kova-rpc PROTO). The rpc and net packages have none:
# libkova-rpc compiles their pairs itself.
set(KOVA_ALLOWED_kova-stub-tarkdb kova-rpc PROTO)
set(KOVA_ALLOWED_kova-stub-cli kova-rpc PROTO)
set(KOVA_ALLOWED_kova-stub-monitoring kova-rpc PROTO)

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
    # The reference RPC stack is for the comparison benchmark in bench/ only.
    if(dep MATCHES "^gRPC::")
      message(FATAL_ERROR "kova layering: ${name} may not link ${dep} (only bench/ executables link gRPC)")
    endif()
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
#                  [PACKAGE_DEPS <outside package>...]
#                  [C_INTERFACE <header> EXPORTS <symbol list> [PLUGIN]]
#                  [UNDEFINED_FROM_HOST [<kova library>]])
#   Makes the shared library libkova-x.so.<version> with target kova-x and alias kova::x,
#   installs its public headers under include/kova/<path from the source root>, exports it
#   in the kova CMake package and writes kova-x.pc. Only the first folder of the folder table
#   that names kova-x may declare it.
#
#   PACKAGE_DEPS names the outside packages (rows of the package table at the end of this
#   file) whose targets the library or any of its fragments links publicly; the package
#   config finds exactly these for its consumers.
#
#   C_INTERFACE installs <header>, a C header, and EXPORTS names the file listing the
#   library's exported names, one a line ("#" starts a comment). ctest then compiles the
#   header as C and links a C program taking every listed C name ("<x>_c_header"), and checks
#   the exported symbols ("<x>_c_exports"): a PLUGIN (a library that is only an interface for
#   a host to load) exports exactly the list, through hidden default visibility and a linker
#   version script made from it, so the list may hold mangled C++ names too; its header
#   declares the listed functions between "#pragma GCC visibility push(default)" and "pop".
#   Without PLUGIN the C++ API stays visible, and the check is that every listed name is
#   exported and no other unmangled function is.
#
#   UNDEFINED_FROM_HOST leaves the symbols of the named kova library (default kova-core, the
#   logging library) to the process that loads this one: the library is linked without it and without
#   --no-undefined, and ctest ("<x>_host_symbols") checks that every undefined symbol is
#   found in the libraries it needs or else in the named one, which it must not need.
function(kova_add_library)
  cmake_parse_arguments(ARG "PLUGIN" "NAME;C_INTERFACE;EXPORTS;UNDEFINED_FROM_HOST"
    "SOURCES;PUBLIC_HEADERS;DEPS;PRIVATE_DEPS;PACKAGE_DEPS" ${ARGN})
  kova_check_folder(${ARG_NAME} DECLARE)
  kova_check_layering(${ARG_NAME} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  foreach(package IN LISTS ARG_PACKAGE_DEPS)
    if(NOT package IN_LIST KOVA_PACKAGES)
      message(FATAL_ERROR "kova_add_library(${ARG_NAME}): '${package}' is not a row of the package table "
        "(known: ${KOVA_PACKAGES})")
    endif()
  endforeach()
  if(ARG_C_INTERFACE AND NOT ARG_EXPORTS OR ARG_EXPORTS AND NOT ARG_C_INTERFACE
     OR ARG_PLUGIN AND NOT ARG_C_INTERFACE)
    message(FATAL_ERROR "kova_add_library(${ARG_NAME}): C_INTERFACE and EXPORTS go together, PLUGIN needs both")
  endif()
  if("UNDEFINED_FROM_HOST" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(ARG_UNDEFINED_FROM_HOST kova-core)  # the logging library
  endif()
  string(REGEX REPLACE "^kova-" "" export_name "${ARG_NAME}")

  add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
  add_library(kova::${export_name} ALIAS ${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES
    OUTPUT_NAME ${ARG_NAME}
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET default
    KOVA_PACKAGE_DEPS "${ARG_PACKAGE_DEPS}"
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
  kova_check_packages(${ARG_NAME} ${ARG_DEPS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_UNDEFINED_FROM_HOST)
    _kova_undefined_from_host(${ARG_NAME} ${export_name} ${ARG_UNDEFINED_FROM_HOST} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  else()
    target_link_options(${ARG_NAME} PRIVATE -Wl,--no-undefined)
  endif()
  if(ARG_C_INTERFACE)
    _kova_c_interface(${ARG_NAME} ${export_name} ${ARG_C_INTERFACE} ${ARG_EXPORTS} "${ARG_PLUGIN}")
  endif()

  install(TARGETS ${ARG_NAME} EXPORT kovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova)

  # pkg-config: the kova dependencies and the outside packages that have a module become
  # Requires, so flags come transitively.
  set(requires "")
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    string(REGEX REPLACE "^kova::" "kova-" dep_name "${dep}")
    if(dep_name MATCHES "^kova-")
      list(APPEND requires ${dep_name})
    endif()
  endforeach()
  set(libs_extra "")
  foreach(package IN LISTS ARG_PACKAGE_DEPS)
    list(APPEND requires ${KOVA_PACKAGE_PC_${package}})
    list(APPEND libs_extra ${KOVA_PACKAGE_LIBS_${package}})
  endforeach()
  list(JOIN requires ", " KOVA_PC_REQUIRES)
  list(JOIN libs_extra " " KOVA_PC_LIBS_EXTRA)
  set(KOVA_PC_NAME ${ARG_NAME})
  configure_file(${KOVA_HELPERS_DIR}/kova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(libs ${KOVA_LIBRARIES} ${ARG_NAME})
  set(KOVA_LIBRARIES "${libs}" CACHE INTERNAL "deliverables defined so far")
endfunction()

# Folder of the folder table the calling CMakeLists.txt or fragment belongs to ("" if none).
function(kova_current_folder out)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(found "")
  foreach(folder IN LISTS KOVA_FOLDERS)
    if(here STREQUAL folder OR here MATCHES "^${folder}/")
      string(LENGTH "${folder}" len)
      string(LENGTH "${found}" found_len)
      if(len GREATER found_len)
        set(found ${folder})
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Whether the row of <folder> names deliverable <name> (rows may name "kova-x-*" families).
function(kova_folder_builds folder name out)
  set(result OFF)
  foreach(entry IN LISTS KOVA_FOLDER_${folder})
    if(entry MATCHES "\\*$")
      string(REGEX REPLACE "\\*$" "" prefix "${entry}")
      string(FIND "${name}" "${prefix}" at)
      if(at EQUAL 0)
        set(result ON)
      endif()
    elseif(entry STREQUAL name)
      set(result ON)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kova_check_folder(<name> DECLARE|ADD): fatal error unless the calling folder's row names
# <name>; DECLARE also needs it to be the first folder naming it.
function(kova_check_folder name mode)
  kova_current_folder(here)
  if(NOT here)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    message(FATAL_ERROR "kova folders: '${rel}/' is not a folder of the folder table (cmake/KovaHelpers.cmake)")
  endif()
  set(first "")
  foreach(folder IN LISTS KOVA_FOLDERS)
    kova_folder_builds(${folder} ${name} builds)
    if(builds AND NOT first)
      set(first ${folder})
    endif()
  endforeach()
  kova_folder_builds(${here} ${name} builds)
  if(NOT builds)
    message(FATAL_ERROR "kova folders: ${here}/ does not build ${name} (its row: ${KOVA_FOLDER_${here}})")
  endif()
  if(mode STREQUAL "DECLARE" AND NOT here STREQUAL first)
    message(FATAL_ERROR "kova folders: ${name} is declared by ${first}/; ${here}/ adds to it with kova_library_sources")
  endif()
endfunction()

# The deliverables of <folder> that exist as targets.
function(kova_folder_targets folder out)
  set(targets "")
  foreach(name IN LISTS KOVA_LIBRARIES)
    kova_folder_builds(${folder} ${name} builds)
    if(builds)
      list(APPEND targets ${name})
    endif()
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Folders of the table whose deliverables <folder>'s deliverables may link (the folder's own
# deliverables included), in table order.
function(kova_folders_below folder out)
  set(names "")
  foreach(entry IN LISTS KOVA_FOLDER_${folder})
    list(APPEND names ${entry} ${KOVA_ALLOWED_${entry}})
  endforeach()
  list(APPEND names ${KOVA_PLATFORM_ANY})
  set(result "")
  foreach(other IN LISTS KOVA_FOLDERS)
    if(other STREQUAL folder)
      break()
    endif()
    foreach(name IN LISTS names)
      if(name STREQUAL "PROTO")
        set(name kova-proto-x)
      endif()
      kova_folder_builds(${other} ${name} builds)
      if(builds)
        list(APPEND result ${other})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# kova_add_folders(): adds each folder of the table that exists, in table order. A top folder
# (or one below a folder holding table folders, like platform/) with a CMakeLists.txt and no
# row is an error, so a new area is never left out silently.
function(kova_add_folders)
  foreach(folder IN LISTS KOVA_FOLDERS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${folder} ${PROJECT_BINARY_DIR}/${folder})
    endif()
  endforeach()
  set(parents "")
  foreach(folder IN LISTS KOVA_FOLDERS)
    if(folder MATCHES "^([^/]+)/")
      list(APPEND parents ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(GLOB candidates RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(parent IN LISTS parents)
    file(GLOB below RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${parent}/*/CMakeLists.txt)
    list(APPEND candidates ${below})
  endforeach()
  foreach(candidate IN LISTS candidates)
    get_filename_component(dir ${candidate} DIRECTORY)
    if(NOT dir IN_LIST KOVA_FOLDERS AND NOT dir IN_LIST KOVA_OTHER_FOLDERS)
      message(FATAL_ERROR "kova folders: ${dir}/ has a CMakeLists.txt but no row in the folder table "
        "(cmake/KovaHelpers.cmake)")
    endif()
  endforeach()
endfunction()

# kova_check_packages(<target> <public dep>...): fatal error on a public outside target whose
# package is not in the target's PACKAGE_DEPS (its consumers would not find it).
function(kova_check_packages target)
  get_target_property(named ${target} KOVA_PACKAGE_DEPS)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "::" OR dep MATCHES "^kova::" OR dep MATCHES "^\\$<")
      continue()  # kova libraries, plain flags and generator expressions are not packages
    endif()
    set(owner "")
    foreach(package IN LISTS KOVA_PACKAGES)
      foreach(prefix IN LISTS KOVA_PACKAGE_TARGETS_${package})
        string(FIND "${dep}" "${prefix}" at)
        if(at EQUAL 0)
          set(owner ${package})
        endif()
      endforeach()
    endforeach()
    if(NOT owner)
      message(FATAL_ERROR "kova packages: ${target} links ${dep} publicly, which no row of the package "
        "table provides (cmake/KovaHelpers.cmake)")
    endif()
    if(NOT owner IN_LIST named)
      message(FATAL_ERROR "kova packages: ${target} links ${dep} publicly; add ${owner} to PACKAGE_DEPS "
        "of its kova_add_library")
    endif()
  endforeach()
endfunction()

# Sanitizer flags a program linked against the libraries needs (the C interface checks).
function(_kova_sanitizer_flags out)
  set(flags "")
  if(KOVA_SANITIZE)
    set(flags -fsanitize=address,undefined)
  elseif(KOVA_TSAN)
    set(flags -fsanitize=thread)
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(_kova_c_interface name export_name header exports plugin)
  get_filename_component(header_abs ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(list_abs ${exports} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH header_rel ${PROJECT_SOURCE_DIR} ${header_abs})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${header_abs})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_abs})
  if(plugin)
    kova_read_symbol_list(${list_abs} symbols)
    list(JOIN symbols ";\n    " body)
    set(map ${PROJECT_BINARY_DIR}/exports/${name}.map)
    file(WRITE ${map} "# Made from ${list_abs}\n{\n  global:\n    ${body};\n  local: *;\n};\n")
    set_target_properties(${name} PROPERTIES
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${name} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
    set(mode exact)
  else()
    set(mode c_api)
  endif()
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  set(check ${KOVA_HELPERS_DIR}/KovaSymbolCheck.cmake)
  add_test(NAME ${export_name}_c_exports
    COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DLIBRARY=$<TARGET_FILE:${name}> -DSYMBOLS=${list_abs}
            "-DIGNORED=${KOVA_SYMBOLS_IGNORED}" -P ${check})
  _kova_sanitizer_flags(flags)
  add_test(NAME ${export_name}_c_header
    COMMAND ${CMAKE_COMMAND} -DMODE=c_program -DLIBRARY=$<TARGET_FILE:${name}> -DSYMBOLS=${list_abs}
            -DHEADER=${header_rel} -DCC=${CMAKE_C_COMPILER} "-DFLAGS=${flags}"
            "-DINCLUDES=${PROJECT_SOURCE_DIR}|${PROJECT_BINARY_DIR}/generated"
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${export_name}_c_header -P ${check})
  set_tests_properties(${export_name}_c_exports ${export_name}_c_header PROPERTIES TIMEOUT 120)
endfunction()

function(_kova_undefined_from_host name export_name host)
  if(host IN_LIST ARGN OR "kova::${host}" IN_LIST ARGN)
    message(FATAL_ERROR "kova_add_library(${name}): leaves ${host} to the host, so it may not link it")
  endif()
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${export_name}_host_symbols
    COMMAND ${CMAKE_COMMAND} -DMODE=host_symbols -DLIBRARY=$<TARGET_FILE:${name}>
            -DHOST=$<TARGET_FILE:${host}> -P ${KOVA_HELPERS_DIR}/KovaSymbolCheck.cmake)
  set_tests_properties(${export_name}_host_symbols PROPERTIES TIMEOUT 120)
endfunction()

# kova_read_symbol_list(<file> <out>): the names of a symbol list, comments and blanks dropped.
function(kova_read_symbol_list file out)
  file(STRINGS ${file} lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND names ${line})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# kova_add_test(NAME x SOURCES ... [DEPS ...] [TIMEOUT s] [LABELS ...]): a GoogleTest binary run by ctest.
#   The build target kova_tests_label_<label> builds the tests of a label, kova_tests_in_<folder>
#   ("/" as "-") those of a folder, so a pass that runs only some tests builds only those.
function(kova_add_test)
  cmake_parse_arguments(ARG "NETNS" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KOVA_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} kova-testing GTest::gmock)
  # A test's own sources are compiled without optimisation: they do little work at run time,
  # and optimising their template-heavy code took about 40% of each build's compile time. The
  # libraries and fixtures they exercise keep the build's optimisation.
  target_compile_options(${ARG_NAME} PRIVATE -O0)
  kova_current_folder(folder)
  string(REPLACE "/" "-" folder "${folder}")
  set(groups "")
  if(folder)
    list(APPEND groups kova_tests_in_${folder})
  endif()
  foreach(label IN LISTS ARG_LABELS)
    list(APPEND groups kova_tests_label_${label})
  endforeach()
  foreach(group IN LISTS groups)
    if(NOT TARGET ${group})
      add_custom_target(${group})
    endif()
    add_dependencies(${group} ${ARG_NAME})
  endforeach()
  # ctest starts tests of higher COST first. A test that declares a time-out of its own is one
  # of the long ones; started early it runs beside the short ones instead of after them.
  set(cost 0)
  if(ARG_TIMEOUT)
    set(cost ${ARG_TIMEOUT})
  else()
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_NETNS)
    add_test(NAME ${ARG_NAME}
      COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$@\"" $<TARGET_FILE:${ARG_NAME}>)
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${cost} LABELS "${ARG_LABELS}")
endfunction()

# kova_add_benchmark(NAME x SOURCES ... [DEPS ...]): a Google Benchmark binary in bench/.
#   A fragment in bench/<folder>/ is named after the binary it builds (tls_socket.cmake makes
#   tls_socket_bench). DEPS name support fixtures (kova-support-<folder>), never the testing
#   ones, which exist only with tests on: every benchmark builds with -DKOVA_BUILD_TESTS=OFF.
function(kova_add_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^kova-testing")
      message(FATAL_ERROR "kova_add_benchmark: ${ARG_NAME} links ${dep}; benchmarks link the "
        "GoogleTest-free support fixtures (kova-support-<folder>) so they build without tests")
    endif()
  endforeach()
  string(FIND "${CMAKE_CURRENT_LIST_FILE}" "${PROJECT_SOURCE_DIR}/bench/" in_bench)
  if(in_bench EQUAL 0 AND CMAKE_CURRENT_LIST_FILE MATCHES "[.]cmake$")
    get_filename_component(stem ${CMAKE_CURRENT_LIST_FILE} NAME_WE)
    if(NOT ARG_NAME STREQUAL "${stem}_bench")
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} builds ${ARG_NAME}; a benchmark fragment builds the "
        "one binary it is named after (${stem}_bench)")
    endif()
  endif()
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

# Writes the kova CMake package (find_package(kova) gives kova::<name> targets and the program
# kova::protoc-gen-kova). Its config finds the outside packages that the installed libraries
# name in PACKAGE_DEPS, and no others, and brings kova_add_stub_library (kovaStubs.cmake).
function(kova_install_package)
  set(used "")
  foreach(name IN LISTS KOVA_LIBRARIES)
    get_target_property(packages ${name} KOVA_PACKAGE_DEPS)
    if(packages)
      list(APPEND used ${packages})
    endif()
  endforeach()
  set(KOVA_FIND_DEPENDENCIES "")
  foreach(package IN LISTS KOVA_PACKAGES)  # in table order, so Threads comes before Boost
    if(package IN_LIST used)
      if(KOVA_PACKAGE_PKG_MODULE_${package})
        string(APPEND KOVA_FIND_DEPENDENCIES "find_dependency(PkgConfig)\n"
          "pkg_check_modules(${package} REQUIRED QUIET IMPORTED_TARGET ${KOVA_PACKAGE_PKG_MODULE_${package}})\n")
      else()
        list(JOIN KOVA_PACKAGE_FIND_${package} " " args)
        string(APPEND KOVA_FIND_DEPENDENCIES "find_dependency(${args})\n")
      endif()
    endif()
  endforeach()
  set(cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/kova)
  install(EXPORT kovaTargets NAMESPACE kova:: DESTINATION ${cfgdir})
  # The message libraries install their .proto files beside their headers.
  set(KOVA_PROTO_IMPORT_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kova)
  configure_package_config_file(${KOVA_HELPERS_DIR}/kovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kovaConfig.cmake INSTALL_DESTINATION ${cfgdir}
    PATH_VARS KOVA_PROTO_IMPORT_DIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kovaConfig.cmake ${PROJECT_BINARY_DIR}/kovaConfigVersion.cmake
    ${KOVA_HELPERS_DIR}/kovaStubs.cmake DESTINATION ${cfgdir})
endfunction()

# kova_library_sources(TARGET kova-x [SOURCES ...] [PUBLIC_HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
#   Adds a fragment's sources, installed headers and (layering-checked) dependencies to a
#   deliverable declared elsewhere, from any folder whose row names it. An area whose library grows from several parts keeps one
#   fragment per part (`<area>/<part>.cmake`), so the parts never edit the same file.
function(kova_library_sources)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES;PUBLIC_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  kova_check_folder(${ARG_TARGET} ADD)
  kova_check_layering(${ARG_TARGET} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  kova_check_packages(${ARG_TARGET} ${ARG_DEPS})
  if(ARG_SOURCES)
    target_sources(${ARG_TARGET} PRIVATE ${ARG_SOURCES})
  endif()
  if(ARG_PUBLIC_HEADERS)
    target_sources(${ARG_TARGET} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}
      FILES ${ARG_PUBLIC_HEADERS})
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

# Package table: the outside packages a library may name in PACKAGE_DEPS.
# kova_outside_package(<name> TARGETS <target prefix>... FIND <find_package arguments>...
#                      [PKG_CONFIG <module for .pc Requires>] [LIBS <flags for .pc Libs>...])
# kova_outside_package(<name> TARGETS PkgConfig::<name> PKG_MODULE <pkg-config module>)
#   The first form is found with find_package, the second with pkg_check_modules (target
#   PkgConfig::<name>); kova_find_package(<name>) finds it for the build, the package config
#   finds it the same way for consumers.
macro(kova_outside_package name)
  cmake_parse_arguments(_kova_pkg "" "PKG_CONFIG;PKG_MODULE" "TARGETS;FIND;LIBS" ${ARGN})
  list(APPEND KOVA_PACKAGES ${name})
  set(KOVA_PACKAGE_TARGETS_${name} ${_kova_pkg_TARGETS})
  set(KOVA_PACKAGE_FIND_${name} ${_kova_pkg_FIND})
  set(KOVA_PACKAGE_PC_${name} ${_kova_pkg_PKG_CONFIG})
  set(KOVA_PACKAGE_LIBS_${name} ${_kova_pkg_LIBS})
  set(KOVA_PACKAGE_PKG_MODULE_${name} ${_kova_pkg_PKG_MODULE})
endmacro()

macro(kova_find_package name)
  if(KOVA_PACKAGE_PKG_MODULE_${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${KOVA_PACKAGE_PKG_MODULE_${name}})
  else()
    find_package(${KOVA_PACKAGE_FIND_${name}} REQUIRED)
  endif()
endmacro()

set(KOVA_PACKAGES "")
kova_outside_package(Threads TARGETS Threads:: FIND Threads LIBS -pthread)
kova_outside_package(Boost TARGETS Boost:: FIND Boost 1.78 CONFIG
  COMPONENTS thread system filesystem chrono date_time regex iostreams random)
kova_outside_package(OpenSSL TARGETS OpenSSL:: FIND OpenSSL 3 PKG_CONFIG openssl)
kova_outside_package(Protobuf TARGETS protobuf:: FIND Protobuf 3.21 PKG_CONFIG protobuf)

# Unmangled functions that headers of outside libraries define in every library using them;
# the C interface checks do not count them as the library's own.
set(KOVA_SYMBOLS_IGNORED _init _fini boost_asio_detail_posix_thread_function)

set(KOVA_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Configures, builds and checks the scratch project of scratch/ over the kova helpers:
#   cmake -DCHECK=folders|symbols -DHELPERS=<cmake dir> -DSOURCE=<scratch dir> -DWORK=<dir> -P run_scratch.cmake
# folders: a deliverable built from two folders installs both folders' headers; a folder with
#          a CMakeLists.txt but no row, and a second folder declaring a library, are refused.
# symbols: the C interface and host-symbol checks pass for the correct libraries and fail,
#          for the reason expected, for each faulty one.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

# configure(<source> <build> [cmake args]): configures the scratch project.
function(configure source build)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G Ninja -DKOVA_HELPERS=${HELPERS}/KovaHelpers.cmake
      -DCMAKE_INSTALL_PREFIX=${build}/install ${ARGN})
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_refused what pattern)
  if(NOT rc)
    message(FATAL_ERROR "${what}: configure succeeded, expected a refusal")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")  # messages come wrapped
  if(NOT flat MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: refused, but not with \"${pattern}\":\n${out}")
  endif()
  message(STATUS "${what}: refused as expected")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(build ${WORK}/build)
configure(${SOURCE} ${build})
if(rc)
  message(FATAL_ERROR "scratch configure failed:\n${out}")
endif()
run(${CMAKE_COMMAND} --build ${build})
if(rc)
  message(FATAL_ERROR "scratch build failed:\n${out}")
endif()

if(CHECK STREQUAL "folders")
  run(${CMAKE_COMMAND} --install ${build})
  if(rc)
    message(FATAL_ERROR "scratch install failed:\n${out}")
  endif()
  foreach(header IN ITEMS one/split_one.h two/split_two.h)
    if(NOT EXISTS ${build}/install/include/kova/${header})
      message(FATAL_ERROR "kova-scratch-split: ${header} is not installed under include/kova/${header}")
    endif()
  endforeach()
  file(GLOB split_lib ${build}/install/lib*/libkova-scratch-split.so)
  run(nm -D --defined-only ${split_lib})
  if(NOT out MATCHES "SplitOne" OR NOT out MATCHES "SplitTwo")
    message(FATAL_ERROR "kova-scratch-split lacks a folder's code:\n${out}")
  endif()
  message(STATUS "one library from two folders: code and headers of both")

  # Fixtures: sorted by whether they need GoogleTest, directly or through another fixture.
  file(READ ${build}/build.ninja ninja)
  foreach(expected IN ITEMS "kova-support-one.dir/testing/one/plain_fixture.cpp.o"
                            "kova-testing-one.dir/testing/one/gtest_fixture.cpp.o"
                            "kova-testing-one.dir/testing/one/indirect_fixture.cpp.o")
    string(FIND "${ninja}" "${expected}" at)
    if(at LESS 0)
      message(FATAL_ERROR "fixtures: no ${expected} in the scratch build")
    endif()
  endforeach()
  message(STATUS "fixtures: plain one in kova-support-one, GoogleTest ones in kova-testing-one")

  # Copies of the project with a fixture folder the table lacks, and one whose folder builds
  # nothing yet.
  foreach(case IN ITEMS "stray|testing/stray/ is not a folder of the folder table"
                        "later|testing/later/ has fixtures, but later/ builds none of its libraries")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 folder)
    list(GET case 1 expected)
    set(copy ${WORK}/fixture-${folder}-source)
    file(COPY ${SOURCE}/ DESTINATION ${copy})
    file(WRITE ${copy}/testing/${folder}/fixture.cpp "int Fixture() { return 0; }\n")
    configure(${copy} ${WORK}/fixture-${folder}-build)
    expect_refused("testing/${folder}/" "${expected}")
  endforeach()

  # A copy of the project with a folder that has no row.
  set(copy ${WORK}/stray-source)
  file(COPY ${SOURCE}/ DESTINATION ${copy})
  file(MAKE_DIRECTORY ${copy}/stray)
  file(WRITE ${copy}/stray/CMakeLists.txt "kova_add_library(NAME kova-scratch-stray SOURCES stray.cpp)\n")
  configure(${copy} ${WORK}/stray-build)
  expect_refused("stray/ without a row" "stray/ has a CMakeLists.txt but no row in the folder table")

  configure(${SOURCE} ${WORK}/two-build -DSCRATCH_CASE=two_declares)
  expect_refused("two/ declaring one/'s library" "kova-scratch-split is declared by one/")

elseif(CHECK STREQUAL "symbols")
  # <test>: PASS, or the text its failure must show.
  set(cases
    "scratch-plugin_c_exports|PASS"
    "scratch-plugin_c_header|PASS"
    "scratch-hidden-plugin_c_exports|listed but not exported: HiddenPlugin_Close"
    "scratch-capi_c_exports|PASS"
    "scratch-capi_c_header|PASS"
    "scratch-stray-capi_c_exports|exported but not listed: scratch_stray_helper"
    "scratch-cxx-header_c_exports|PASS"
    "scratch-cxx-header_c_header|does not compile as C"
    "scratch-hosted_host_symbols|PASS"
    "scratch-unresolved_host_symbols|neither its libraries nor libkova-scratch-host.so.1 define: _Z14ScratchNowherev"
    "scratch-via-mid_host_symbols|needs libkova-scratch-host.so.1")
  set(failures "")
  foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 test)
    list(GET entry 1 expected)
    execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --output-on-failure -R "^${test}$"
      WORKING_DIRECTORY ${build} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT out MATCHES "1 tests|100% tests passed, 0 tests failed out of 1")
      list(APPEND failures "${test}: not registered\n${out}")
    elseif(expected STREQUAL "PASS")
      if(rc)
        list(APPEND failures "${test}: expected to pass\n${out}")
      endif()
    elseif(NOT rc)
      list(APPEND failures "${test}: expected to fail with \"${expected}\", passed\n${out}")
    else()
      string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")  # messages come wrapped
      string(FIND "${flat}" "${expected}" at)
      if(at LESS 0)
        list(APPEND failures "${test}: failed, but without \"${expected}\"\n${out}")
      endif()
    endif()
  endforeach()

  # The check itself against lists that differ from the correct plug-in by one name.
  set(check ${HELPERS}/KovaSymbolCheck.cmake)
  set(plugin ${build}/plugin/libkova-scratch-plugin.so)
  file(WRITE ${WORK}/short.exports "ScratchSource_Create\nScratchSource_Id\nscratchShutdownFd\n")
  file(WRITE ${WORK}/long.exports "ScratchSource_Create\nScratchSource_Id\nScratchSource_Destroy\n"
    "scratchShutdownFd\nScratchSource_Reset\n")
  foreach(case IN ITEMS "exact|short|exported but not listed: ScratchSource_Destroy"
                        "exact|long|listed but not exported: ScratchSource_Reset"
                        "c_api|long|listed but not exported: ScratchSource_Reset")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 mode)
    list(GET case 1 list)
    list(GET case 2 expected)
    run(${CMAKE_COMMAND} -DMODE=${mode} -DLIBRARY=${plugin} -DSYMBOLS=${WORK}/${list}.exports -P ${check})
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
    string(FIND "${flat}" "${expected}" at)
    if(NOT rc OR at LESS 0)
      list(APPEND failures "${mode} check of the plug-in against ${list}.exports: expected \"${expected}\"\n${out}")
    endif()
  endforeach()

  if(failures)
    string(JOIN "\n" text ${failures})
    message(FATAL_ERROR "${text}")
  endif()
  list(LENGTH cases count)
  message(STATUS "symbol checks: ${count} scratch tests and 3 list mismatches behave as expected")
else()
  message(FATAL_ERROR "run_scratch.cmake: unknown CHECK '${CHECK}'")
endif()
file(REMOVE_RECURSE ${WORK})

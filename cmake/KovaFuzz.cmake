# Fuzz targets: one entry point (LLVMFuzzerTestOneInput) per parser of outside bytes.
#
# Every build with tests compiles each target. With clang it is a libFuzzer binary; with gcc
# (or under ThreadSanitizer) it links the small replay driver of testing/fuzz/, which runs every
# file of the seed corpus once. Either way ctest replays the corpus (label "fuzz"), so the plain
# run catches a regression on a seed.
#
# The fuzz build (-DKOVA_FUZZ=ON, clang only, a build folder of its own) also instruments the
# library code for coverage, so the fuzzer sees into the libraries and not only the entry
# point; scripts/fuzz.sh builds it and runs every target for a bounded time. Targets and
# their corpora are listed in <build>/fuzz/targets.txt for that script.

if(CMAKE_SCRIPT_MODE_FILE)
  return()  # the layering checks include the helpers as a script: no targets there
endif()

option(KOVA_FUZZ "Fuzz build: clang, libraries instrumented for libFuzzer, ASan and UBSan" OFF)

set(_kova_fuzz_sanitizers -fsanitize=fuzzer,address,undefined)
if(KOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOVA_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(KOVA_SANITIZE OR KOVA_TSAN)
    message(FATAL_ERROR "KOVA_FUZZ brings its own sanitizers; leave KOVA_SANITIZE and KOVA_TSAN off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  # The shared sanitizer runtime lets the libraries keep --no-undefined: their sanitizer
  # symbols resolve against it rather than against the executable.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
    OUTPUT_VARIABLE _kova_sanitizer_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_link_options(-fsanitize=address,undefined -shared-libsan -Wl,-rpath,${_kova_sanitizer_dir})
  list(APPEND _kova_fuzz_sanitizers -shared-libsan)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/targets.txt "")
endif()

# The libFuzzer flavour: clang, and not under ThreadSanitizer (it cannot join ASan).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT KOVA_TSAN)
  set(KOVA_FUZZ_LIBFUZZER ON)
else()
  set(KOVA_FUZZ_LIBFUZZER OFF)
endif()

if(NOT TARGET kova_fuzz_targets)
  add_custom_target(kova_fuzz_targets)
endif()

# kova_add_fuzz_target(NAME x SOURCES ... [DEPS ...] CORPUS <dir>)
#   Builds <build>/fuzz/<NAME> from SOURCES (which define LLVMFuzzerTestOneInput) and registers
#   the ctest NAME that replays every file in CORPUS (relative to the calling folder).
function(kova_add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "kova_add_fuzz_target: NAME, SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "kova_add_fuzz_target(${ARG_NAME}): no corpus folder ${corpus}")
  endif()
  if(NOT KOVA_FUZZ AND NOT KOVA_BUILD_TESTS)
    return()  # outside the fuzz build a target exists only for its replay test
  endif()

  if(KOVA_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz/sanitizer_options.cpp)
    target_compile_options(${ARG_NAME} PRIVATE ${_kova_fuzz_sanitizers})
    target_link_options(${ARG_NAME} PRIVATE ${_kova_fuzz_sanitizers})
    set(replay_args -runs=0 ${corpus})
  elseif(KOVA_FUZZ_LIBFUZZER)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_compile_options(${ARG_NAME} PRIVATE ${_kova_fuzz_sanitizers})
    target_link_options(${ARG_NAME} PRIVATE ${_kova_fuzz_sanitizers})
    set(replay_args -runs=0 ${corpus})
  else()
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    set(replay_args ${corpus})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(kova_fuzz_targets ${ARG_NAME})

  if(KOVA_BUILD_TESTS)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} ${replay_args})
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
  if(KOVA_FUZZ)
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz/targets.txt "${ARG_NAME} ${corpus}\n")
  endif()
endfunction()

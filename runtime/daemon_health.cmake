# The daemon health service, over the plugin's pair of the daemon package, compiled in here so no
# stub library sits below libkova-rpc (libkova-tarkdb calls the stub from here too).
kova_generate_stubs(kova_daemon_stub_files PROTOS ostrim/kova/daemon.proto)
set(kova_daemon_stub_headers ${kova_daemon_stub_files})
list(FILTER kova_daemon_stub_headers INCLUDE REGEX "\\.h$")
set(kova_daemon_stub_sources ${kova_daemon_stub_files})
list(FILTER kova_daemon_stub_sources INCLUDE REGEX "\\.cc$")
# The generating commands belong to this folder, the library to rpc/: a target here runs them
# first, and the library's folder learns that the sources are generated.
add_custom_target(kova-rpc-daemon-stubs DEPENDS ${kova_daemon_stub_files})
add_dependencies(kova-rpc kova-rpc-daemon-stubs)
set_source_files_properties(${kova_daemon_stub_files} TARGET_DIRECTORY kova-rpc PROPERTIES GENERATED TRUE)
target_sources(kova-rpc PRIVATE ${kova_daemon_stub_sources})
# The build tree lies inside the source tree, so these cannot join the library's header file
# set; they install beside the message headers they include.
foreach(header IN LISTS kova_daemon_stub_headers)
  file(RELATIVE_PATH relative ${KOVA_GENERATED_DIR} ${header})
  get_filename_component(relative_dir ${relative} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova/${relative_dir})
endforeach()
kova_library_sources(TARGET kova-rpc
  SOURCES daemon_health_service.cpp
  PUBLIC_HEADERS daemon_health_service.h
  DEPS kova-proto-daemon kova-proto-core)

# The server program of the health tests (testing/runtime/tools) and the tests that call it
# through the generated stub over TCP and a UNIX path.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS)
  add_executable(kova_daemon_health_server ${PROJECT_SOURCE_DIR}/testing/runtime/tools/daemon_health_server.cpp)
  target_link_libraries(kova_daemon_health_server PRIVATE kova-rpc)
endif()
kova_add_test(NAME runtime_daemon_health_test SOURCES tests/daemon_health_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net TIMEOUT 300)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(runtime_daemon_health_test PRIVATE
    KOVA_DAEMON_HEALTH_SERVER="$<TARGET_FILE:kova_daemon_health_server>")
  add_dependencies(runtime_daemon_health_test kova_daemon_health_server)
endif()

# The host side of the C interface: a C11 program that dlopens the plug-in (after a test-only
# shim that sets the test hooks) and a driver test with the fixture tree.
if(KOVA_BUILD_TESTS)
  add_library(kova-monitoring-host-shim SHARED ${PROJECT_SOURCE_DIR}/testing/monitoring/host/host_shim.cpp)
  target_link_libraries(kova-monitoring-host-shim PRIVATE kova-monitoring kova-snutil)
  target_include_directories(kova-monitoring-host-shim PRIVATE ${PROJECT_SOURCE_DIR})
  add_executable(monitoring_event_source_host ${PROJECT_SOURCE_DIR}/testing/monitoring/host/event_source_host.c)
  set_target_properties(monitoring_event_source_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(monitoring_event_source_host PRIVATE -pedantic)
  target_include_directories(monitoring_event_source_host PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(monitoring_event_source_host PRIVATE ${CMAKE_DL_LIBS})
endif()
kova_add_test(NAME monitoring_host_program_test SOURCES tests/host_program_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)
if(KOVA_BUILD_TESTS)
  add_dependencies(monitoring_host_program_test monitoring_event_source_host kova-monitoring-host-shim)
  target_compile_definitions(monitoring_host_program_test PRIVATE
    KOVA_HOST_PROGRAM="$<TARGET_FILE:monitoring_event_source_host>"
    KOVA_HOST_SHIM="$<TARGET_FILE:kova-monitoring-host-shim>"
    KOVA_PLUGIN_DIR="$<TARGET_FILE_DIR:kova-monitoring>"
    KOVA_TRAP_CHECKER="${PROJECT_SOURCE_DIR}/testing/monitoring/host/check_trap_files.py")
endif()

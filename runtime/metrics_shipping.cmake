# Metrics shipping: the RPC publisher and its options, the metrics collector and the exporter
# base, over the plugin's pair of the metrics package, compiled in here so no stub library sits
# below libkova-rpc.
kova_generate_stubs(kova_metrics_stub_files PROTOS ostrim/kova/metrics.proto)
set(kova_metrics_stub_headers ${kova_metrics_stub_files})
list(FILTER kova_metrics_stub_headers INCLUDE REGEX "\\.h$")
set(kova_metrics_stub_sources ${kova_metrics_stub_files})
list(FILTER kova_metrics_stub_sources INCLUDE REGEX "\\.cc$")
# As for the daemon pair: the generating commands belong to this folder, the library to rpc/.
add_custom_target(kova-rpc-metrics-stubs DEPENDS ${kova_metrics_stub_files})
add_dependencies(kova-rpc kova-rpc-metrics-stubs)
set_source_files_properties(${kova_metrics_stub_files} TARGET_DIRECTORY kova-rpc PROPERTIES GENERATED TRUE)
target_sources(kova-rpc PRIVATE ${kova_metrics_stub_sources})
foreach(header IN LISTS kova_metrics_stub_headers)
  file(RELATIVE_PATH relative ${KOVA_GENERATED_DIR} ${header})
  get_filename_component(relative_dir ${relative} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova/${relative_dir})
endforeach()
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_publisher_options.cpp rpc_publisher.cpp
  PUBLIC_HEADERS rpc_publisher_options.h rpc_publisher.h
  DEPS kova-proto-metrics kova-proto-core kova-metrics kova-net)
kova_library_sources(TARGET kova-rpc
  SOURCES metrics_exporter.cpp exporter_queue.cpp metrics_collector.cpp
  PUBLIC_HEADERS metrics_exporter.h exporter_queue.h metrics_collector.h
  DEPS kova-proto-metrics kova-metrics kova-common)
kova_library_sources(TARGET kova-rpc
  SOURCES async_file_exporter.cpp text_exporter.cpp proto_exporter.cpp async_net_exporter.cpp gulvane_exporter.cpp
  PUBLIC_HEADERS async_file_exporter.h text_exporter.h proto_exporter.h async_net_exporter.h gulvane_exporter.h
  DEPS kova-proto-metrics kova-metrics kova-net kova-common)

kova_add_test(NAME runtime_rpc_publisher_options_test SOURCES tests/rpc_publisher_options_test.cpp
  DEPS kova-rpc)
kova_add_test(NAME runtime_exporter_queue_test SOURCES tests/exporter_queue_test.cpp
  DEPS kova-rpc)

# The programs of the shipping tests (testing/runtime/tools): a recording collector and a daemon
# with one "rpc" publisher reporting every second.
if(KOVA_BUILD_TESTS OR KOVA_BUILD_BENCHMARKS)
  add_executable(kova_recording_collector ${PROJECT_SOURCE_DIR}/testing/runtime/tools/recording_collector_main.cpp)
  target_link_libraries(kova_recording_collector PRIVATE kova-rpc kova-support-runtime)
  add_executable(kova_metrics_publisher ${PROJECT_SOURCE_DIR}/testing/runtime/tools/metrics_publisher_main.cpp)
  target_link_libraries(kova_metrics_publisher PRIVATE kova-rpc)
endif()
kova_add_test(NAME runtime_rpc_publisher_test SOURCES tests/rpc_publisher_test.cpp
  DEPS kova-rpc kova-testing-runtime LABELS tsan TIMEOUT 300)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(runtime_rpc_publisher_test PRIVATE
    KOVA_RECORDING_COLLECTOR="$<TARGET_FILE:kova_recording_collector>")
  add_dependencies(runtime_rpc_publisher_test kova_recording_collector)
endif()
kova_add_test(NAME runtime_rpc_publisher_backoff_test SOURCES tests/rpc_publisher_backoff_test.cpp
  DEPS kova-rpc kova-testing-runtime LABELS tsan TIMEOUT 300)
kova_add_test(NAME runtime_metrics_collector_test SOURCES tests/metrics_collector_test.cpp
  DEPS kova-rpc kova-testing-runtime kova-testing-metrics kova-proto-daemon TIMEOUT 300)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(runtime_metrics_collector_test PRIVATE
    KOVA_METRICS_PUBLISHER="$<TARGET_FILE:kova_metrics_publisher>")
  add_dependencies(runtime_metrics_collector_test kova_metrics_publisher)
endif()
kova_add_test(NAME runtime_rpc_publisher_slow_test SOURCES tests/rpc_publisher_slow_test.cpp
  DEPS kova-rpc kova-testing-runtime LABELS slow TIMEOUT 180)

kova_add_test(NAME runtime_file_exporters_test SOURCES tests/file_exporters_test.cpp
  DEPS kova-rpc LABELS tsan TIMEOUT 300)
if(TARGET runtime_file_exporters_test)
  target_compile_definitions(runtime_file_exporters_test PRIVATE
    KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOVA_PYTHON_MODULES="${PROJECT_BINARY_DIR}/generated/python")
  add_dependencies(runtime_file_exporters_test kova-proto-metrics-python kova-proto-core-python)
endif()
kova_add_test(NAME runtime_net_exporters_test SOURCES tests/net_exporters_test.cpp
  DEPS kova-rpc kova-testing-metrics kova-testing-common LABELS tsan TIMEOUT 300)
if(TARGET runtime_net_exporters_test)
  target_compile_definitions(runtime_net_exporters_test PRIVATE
    KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOVA_PYTHON_MODULES="${PROJECT_BINARY_DIR}/generated/python")
  add_dependencies(runtime_net_exporters_test kova-proto-metrics-python kova-proto-core-python)
endif()

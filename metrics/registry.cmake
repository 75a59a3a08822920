# The registry half of libkova-metrics: publishers, the registry with its builder and reporting
# cycle, and the monitors.
kova_library_sources(TARGET kova-metrics
  SOURCES publisher.cpp log_publisher.cpp text_publisher.cpp metric_registry.cpp registry_impl.cpp monitors.cpp
  PUBLIC_HEADERS publisher.h log_publisher.h text_publisher.h metric_registry.h monitors.h
  DEPS Boost::filesystem)

kova_add_test(NAME metrics_publishers_test SOURCES tests/publishers_test.cpp DEPS kova-metrics kova-testing-metrics)
kova_add_test(NAME metrics_registry_builder_test SOURCES tests/registry_builder_test.cpp
  DEPS kova-metrics kova-testing-metrics)
kova_add_test(NAME metrics_registry_test SOURCES tests/registry_test.cpp DEPS kova-metrics kova-testing-metrics)
kova_add_test(NAME metrics_monitors_test SOURCES tests/monitors_test.cpp DEPS kova-metrics kova-testing-metrics)

if(KOVA_BUILD_TESTS)
  # The test runs renamed copies of the probe.
  add_executable(metrics_root_namespace_probe tests/root_namespace_probe.cpp)
  target_link_libraries(metrics_root_namespace_probe PRIVATE kova-metrics)
  kova_add_test(NAME metrics_root_namespace_test SOURCES tests/root_namespace_test.cpp DEPS kova-metrics)
  target_compile_definitions(metrics_root_namespace_test
    PRIVATE KOVA_ROOT_NAMESPACE_PROBE="$<TARGET_FILE:metrics_root_namespace_probe>")
  add_dependencies(metrics_root_namespace_test metrics_root_namespace_probe)
endif()
kova_add_test(NAME metrics_registry_concurrency_test SOURCES tests/registry_concurrency_test.cpp
  DEPS kova-metrics kova-testing-metrics LABELS tsan)

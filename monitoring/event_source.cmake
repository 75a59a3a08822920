# The event source, its C interface (event_source.h, names in event_source.exports, declared
# with the library) and the C++ facade; the private runtime each source runs on.
kova_library_sources(TARGET kova-monitoring
  SOURCES event_source_core.cpp event_source_c.cpp event_source_api.cpp source_runtime.cpp
  PUBLIC_HEADERS event_source_core.h event_source_api.h source_runtime.h)
kova_add_test(NAME monitoring_event_source_test SOURCES tests/event_source_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS tsan)

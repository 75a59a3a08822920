# The event source, its C interface (event_source.h, names in event_source.exports, declared
# with the library) and the C++ facade; the test hooks of new sources.
kova_library_sources(TARGET kova-monitoring
  SOURCES event_source_core.cpp event_source_c.cpp event_source_api.cpp detail/test_hooks.cpp
  PUBLIC_HEADERS event_source_core.h event_source_api.h)
kova_add_test(NAME monitoring_event_source_test SOURCES tests/event_source_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS tsan)
# Replaces operator new to fail chosen allocations: a binary of its own.
kova_add_test(NAME monitoring_event_source_c_boundary_test SOURCES tests/event_source_c_boundary_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)
kova_add_test(NAME monitoring_event_source_slow_test SOURCES tests/event_source_slow_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS slow TIMEOUT 120)

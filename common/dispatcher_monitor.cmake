# Watchdog that reports dispatchers which stopped running their callbacks.
kova_library_sources(TARGET kova-common
  SOURCES dispatcher_monitor.cpp
  PUBLIC_HEADERS dispatcher_monitor.h)
kova_add_test(NAME common_dispatcher_monitor_test SOURCES tests/dispatcher_monitor_test.cpp DEPS kova-common
  LABELS tsan TIMEOUT 120)

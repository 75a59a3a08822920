# Sampling schedulers: interrupt-driven types' window updates and the host's poll callback.
kova_library_sources(TARGET kova-monitoring
  SOURCES event_schedulers.cpp
  PUBLIC_HEADERS event_schedulers.h)
kova_add_test(NAME monitoring_schedulers_test SOURCES tests/schedulers_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)

# Configuration manager: the catalogue of one feature, its customisations and their run-time watch.
kova_library_sources(TARGET kova-monitoring
  SOURCES config_mgr.cpp event_source_interface.cpp
  PUBLIC_HEADERS config_mgr.h event_source_interface.h)
kova_add_test(NAME monitoring_config_mgr_test SOURCES tests/config_mgr_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS tsan)

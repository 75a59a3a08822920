# Event types: per-entity sample windows, the transition rule and definition changes.
kova_library_sources(TARGET kova-monitoring
  SOURCES event_instance.cpp event_type.cpp
  PUBLIC_HEADERS event_instance.h event_type.h event_type_cfg_sample_chg.h)
kova_add_test(NAME monitoring_event_type_test SOURCES tests/event_type_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS tsan)

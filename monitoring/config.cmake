# Event definitions: Config and the catalogue entry conversions.
kova_library_sources(TARGET kova-monitoring
  SOURCES config.cpp
  PUBLIC_HEADERS config.h)
kova_add_test(NAME monitoring_config_test SOURCES tests/config_test.cpp DEPS kova-monitoring kova-testing-monitoring)

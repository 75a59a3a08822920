kova_library_sources(TARGET kova-common
  SOURCES string_format.cpp
  PUBLIC_HEADERS string_format.h)
kova_add_test(NAME common_string_format_test SOURCES tests/string_format_test.cpp DEPS kova-common)

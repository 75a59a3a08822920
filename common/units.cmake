kova_library_sources(TARGET kova-common
  SOURCES units.cpp uuid.cpp process_identity.cpp
  PUBLIC_HEADERS units.h uuid.h process_identity.h
  DEPS Boost::filesystem)
kova_add_test(NAME common_units_test SOURCES tests/units_test.cpp tests/uuid_test.cpp
  tests/process_identity_test.cpp DEPS kova-common)

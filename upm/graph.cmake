# The profile and entity graph with its effective-profile calculation and table.
kova_library_sources(TARGET kova-upm
  SOURCES upm_types.cpp upm_table.cpp effective_profile.cpp
  PUBLIC_HEADERS upm_types.h upm_table.h detail/typed_map.h)

kova_add_test(NAME upm_graph_test SOURCES tests/graph_test.cpp DEPS kova-upm kova-testing-upm)
kova_add_test(NAME upm_effective_profile_test SOURCES tests/effective_profile_test.cpp
  DEPS kova-upm kova-testing-upm)

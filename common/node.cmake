kova_library_sources(TARGET kova-common SOURCES node.cpp PUBLIC_HEADERS node.h DEPS Boost::filesystem)
kova_add_test(NAME common_node_test SOURCES tests/node_test.cpp DEPS kova-common kova-testing-common)
kova_add_test(NAME common_node_slow_test SOURCES tests/node_slow_test.cpp DEPS kova-common
  LABELS slow TIMEOUT 180)

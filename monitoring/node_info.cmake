# Node identity (node type, node uuid), the exported descriptor and command helpers, and the
# path prefix every fixed path of the plug-in is formed under.
kova_library_sources(TARGET kova-monitoring
  SOURCES node_info_helper.cpp util.cpp detail/path_root.cpp
  PUBLIC_HEADERS node_info_helper.h util.h)
kova_add_test(NAME monitoring_node_info_test SOURCES tests/node_info_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)

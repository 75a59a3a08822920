# Connection and socket options: the record, its texts and the setters.
kova_library_sources(TARGET kova-net
  SOURCES connection_options.cpp
  PUBLIC_HEADERS connection_options.h
  DEPS Boost::filesystem)
kova_add_test(NAME net_connection_options_test SOURCES tests/connection_options_test.cpp DEPS kova-net)

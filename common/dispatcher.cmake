kova_library_sources(TARGET kova-common
  SOURCES dispatcher.cpp
  PUBLIC_HEADERS dispatcher.h
  DEPS Boost::thread)
kova_add_test(NAME common_dispatcher_test SOURCES tests/dispatcher_test.cpp DEPS kova-common LABELS tsan)
kova_add_test(NAME common_dispatcher_numbering_test SOURCES tests/dispatcher_numbering_test.cpp DEPS kova-common)

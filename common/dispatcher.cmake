kova_library_sources(TARGET kova-common
  SOURCES dispatcher.cpp
  PUBLIC_HEADERS dispatcher.h
  DEPS Boost::thread)

kova_library_sources(TARGET kova-common
  SOURCES string_format.cpp
  PUBLIC_HEADERS string_format.h)

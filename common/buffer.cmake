kova_library_sources(TARGET kova-common
  SOURCES buffer.cpp
  PUBLIC_HEADERS buffer.h ref_counted.h)

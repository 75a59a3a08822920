kova_library_sources(TARGET kova-common
  SOURCES retry_policy.cpp
  PUBLIC_HEADERS retry_policy.h)

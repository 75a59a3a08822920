# Client calls, one per call type.
kova_library_sources(TARGET kova-rpc
  SOURCES client_call.cpp
  PUBLIC_HEADERS client_call.h)

# Server calls, Accept and the consumers that feed generated method handlers.
kova_library_sources(TARGET kova-rpc
  SOURCES server_call.cpp
  PUBLIC_HEADERS server_call.h)

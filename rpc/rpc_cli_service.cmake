# The RPC command-line service: services, connections and streams of the process.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_cli_service.cpp
  PUBLIC_HEADERS rpc_cli_service.h)

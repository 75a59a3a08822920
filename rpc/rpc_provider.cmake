# The RPC provider interface (AsioKovaRpcProvider itself compiles with the connection sources,
# whose connections read its watcher hook).
kova_library_sources(TARGET kova-rpc
  PUBLIC_HEADERS kova_rpc_provider.h
  DEPS kova-metrics Boost::thread)
# The connection manager over the provider's keepers and transport.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_manager.cpp
  PUBLIC_HEADERS connection_manager.h)

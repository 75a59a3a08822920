# TLS security contexts, their builder and the security context manager.
kova_library_sources(TARGET kova-net
  SOURCES security_context.cpp security_manager.cpp
  PUBLIC_HEADERS security_context.h security_manager.h
  DEPS kova-crypto Boost::thread)

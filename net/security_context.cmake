# TLS security contexts, their builder and the security context manager.
kova_library_sources(TARGET kova-net
  SOURCES security_context.cpp security_manager.cpp
  PUBLIC_HEADERS security_context.h security_manager.h
  DEPS kova-crypto Boost::thread)

kova_add_test(NAME net_security_context_test SOURCES tests/security_context_test.cpp
  DEPS kova-net kova-testing-net)
kova_add_test(NAME net_security_manager_test SOURCES tests/security_manager_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan)
kova_add_test(NAME net_security_context_interop_test SOURCES tests/security_context_interop_test.cpp
  DEPS kova-net kova-testing-net TIMEOUT 120)

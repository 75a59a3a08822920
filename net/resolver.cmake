# The resolver template (header only) and the host-name resolver built on it.
kova_library_sources(TARGET kova-net PUBLIC_HEADERS resolver.h)
kova_add_test(NAME net_resolver_test SOURCES tests/resolver_test.cpp DEPS kova-net LABELS tsan)

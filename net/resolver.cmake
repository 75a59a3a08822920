# The resolver template (header only) and the host-name resolver built on it.
kova_library_sources(TARGET kova-net PUBLIC_HEADERS resolver.h)
kova_add_test(NAME net_resolver_test SOURCES tests/resolver_test.cpp DEPS kova-net LABELS tsan)
kova_library_sources(TARGET kova-net SOURCES host_name_resolver.cpp PUBLIC_HEADERS host_name_resolver.h)
kova_add_test(NAME net_host_name_resolver_test SOURCES tests/host_name_resolver_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan)
kova_add_test(NAME net_fake_host_name_resolver_test SOURCES tests/fake_host_name_resolver_test.cpp
  DEPS kova-net kova-testing-net)

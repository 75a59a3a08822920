# The runtime provider with its stall callback and live core, and the metrics registry's
# post-build step.
kova_library_sources(TARGET kova-rpc
  SOURCES asio_kova_provider.cpp live_core.cpp registry_post_init_configure.cpp
  PUBLIC_HEADERS asio_kova_provider.h registry_post_init_configure.h
  DEPS kova-metrics kova-net Boost::thread)
kova_add_test(NAME runtime_provider_test SOURCES tests/asio_kova_provider_test.cpp
  DEPS kova-rpc kova-testing-common TIMEOUT 300)
kova_add_test(NAME runtime_live_core_test SOURCES tests/live_core_test.cpp
  DEPS kova-rpc kova-testing-common)
kova_add_test(NAME runtime_provider_race_test SOURCES tests/provider_race_test.cpp
  DEPS kova-rpc kova-testing-common LABELS tsan TIMEOUT 300)
kova_add_test(NAME runtime_provider_slow_test SOURCES tests/provider_slow_test.cpp
  DEPS kova-rpc kova-testing-common LABELS slow TIMEOUT 180)
kova_add_test(NAME runtime_provider_teardown_test SOURCES tests/provider_teardown_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-common TIMEOUT 300)

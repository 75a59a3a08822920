# The multi-dispatcher runtime provider of scale tests and its net provider groups.
kova_library_sources(TARGET kova-rpc
  SOURCES net_provider_group.cpp scale_test_asio_kova_provider.cpp
  PUBLIC_HEADERS net_provider_group.h scale_test_asio_kova_provider.h
  DEPS kova-metrics kova-net Boost::thread)
kova_add_test(NAME runtime_scale_test_provider_test SOURCES tests/scale_test_provider_test.cpp
  DEPS kova-rpc kova-testing-common kova-testing-net kova-testing-rpc TIMEOUT 300)

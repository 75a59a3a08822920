# The multi-dispatcher runtime provider of scale tests and its net provider groups.
kova_library_sources(TARGET kova-rpc
  SOURCES net_provider_group.cpp scale_test_asio_kova_provider.cpp
  PUBLIC_HEADERS net_provider_group.h scale_test_asio_kova_provider.h
  DEPS kova-metrics kova-net Boost::thread)

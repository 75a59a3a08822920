# The net provider, the stand-alone runner and the net server.
kova_library_sources(TARGET kova-net
  SOURCES net_provider.cpp kova_net_provider.cpp net_server.cpp
  PUBLIC_HEADERS net_provider.h kova_net_provider.h net_server.h
  DEPS Boost::thread Boost::system)
kova_add_test(NAME net_provider_test SOURCES tests/net_provider_test.cpp
  DEPS kova-net kova-testing-net TIMEOUT 240)
kova_add_test(NAME net_server_test SOURCES tests/net_server_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 120)
kova_add_test(NAME net_provider_alive_test SOURCES tests/net_provider_alive_test.cpp
  DEPS kova-net kova-testing-net LABELS slow TIMEOUT 120)

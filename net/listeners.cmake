# The transport's listeners and accept path.
kova_library_sources(TARGET kova-net
  SOURCES net_transport_listen.cpp
  DEPS Boost::filesystem Boost::thread Boost::system OpenSSL::SSL)
kova_add_test(NAME net_listen_test SOURCES tests/net_listen_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 240)

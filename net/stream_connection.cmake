# The stream connection and the transport that makes it.
kova_library_sources(TARGET kova-net
  SOURCES stream_connection.cpp net_transport.cpp net_transport_impl.cpp
  PUBLIC_HEADERS stream_connection.h net_transport.h net_transport_impl.h
  DEPS Boost::thread Boost::system)
kova_add_test(NAME net_stream_connection_test SOURCES tests/stream_connection_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 180)
kova_add_test(NAME net_transport_test SOURCES tests/net_transport_test.cpp
  DEPS kova-net kova-testing-net TIMEOUT 120)
kova_add_test(NAME net_transport_first_id_test SOURCES tests/net_transport_first_id_test.cpp
  DEPS kova-net kova-testing-net)
kova_add_test(NAME net_stream_connection_tls_test SOURCES tests/stream_connection_tls_test.cpp
  DEPS kova-net kova-testing-net TIMEOUT 180)

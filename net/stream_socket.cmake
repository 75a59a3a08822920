kova_library_sources(TARGET kova-net
  SOURCES stream_socket_impl.cpp stream_acceptor.cpp stream_acceptor_impl.cpp
  PUBLIC_HEADERS stream_socket.h stream_socket_impl.h stream_acceptor.h stream_acceptor_impl.h
    protocol_traits.h security_context.h
  DEPS Boost::thread Boost::system)
kova_add_test(NAME net_stream_socket_test SOURCES tests/stream_socket_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 120)
kova_add_test(NAME net_stream_acceptor_test SOURCES tests/stream_acceptor_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 120)

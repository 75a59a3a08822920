# TLS sockets over TCP and UNIX, TLS through an HTTP CONNECT proxy, and the TLS acceptors.
kova_library_sources(TARGET kova-net
  SOURCES tls_stream_socket.cpp proxy_socket.cpp detail/http_connect.cpp
  PUBLIC_HEADERS ssl_socket.h proxy_socket.h tls_stream_socket.h
  DEPS OpenSSL::SSL Boost::thread Boost::system)
kova_add_test(NAME net_http_connect_test SOURCES tests/http_connect_test.cpp DEPS kova-net)
kova_add_test(NAME net_tls_socket_test SOURCES tests/tls_socket_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 240)
kova_add_test(NAME net_proxy_socket_test SOURCES tests/proxy_socket_test.cpp
  DEPS kova-net kova-testing-net LABELS tsan TIMEOUT 240)
kova_add_test(NAME net_acceptor_instances_test SOURCES tests/acceptor_instances_test.cpp
  DEPS kova-net kova-testing-net)

kova_library_sources(TARGET kova-net
  SOURCES endpoint.cpp socket_endpoint.cpp detail/endpoint_text.cpp
  PUBLIC_HEADERS endpoint.h socket_endpoint.h detail/endpoint_text.h)
kova_add_test(NAME net_endpoint_test SOURCES tests/endpoint_test.cpp
  DEPS kova-net kova-testing-net)

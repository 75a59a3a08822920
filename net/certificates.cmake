# Certificates, keys, peer authentication and certificate validation of libkova-net.
kova_library_sources(TARGET kova-net
  SOURCES exception.cpp x509_certificate.cpp x509_validator.cpp
  PUBLIC_HEADERS exception.h openssl_ptr.h x509_certificate.h x509_validator.h
  DEPS kova-crypto)

kova_add_test(NAME net_x509_certificate_test SOURCES tests/x509_certificate_test.cpp
  DEPS kova-net kova-testing-net)
kova_add_test(NAME net_x509_validator_test SOURCES tests/x509_validator_test.cpp
  DEPS kova-net kova-testing-net)

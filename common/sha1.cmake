# SHA-1 digest and AES-128 block encryption, self-contained (no OpenSSL). The tests compare
# against OpenSSL and the sha1sum/openssl programs.
kova_library_sources(TARGET kova-common
  SOURCES sha1.cpp aes128.cpp
  PUBLIC_HEADERS sha1.h aes128.h)
kova_add_test(NAME common_sha1_test SOURCES tests/sha1_test.cpp DEPS kova-common)
kova_add_test(NAME common_aes128_test SOURCES tests/aes128_test.cpp DEPS kova-common OpenSSL::Crypto
  LABELS tsan)

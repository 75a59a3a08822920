# AES-128 of kova-common side by side with OpenSSL on the same data.
kova_add_benchmark(NAME aes128_bench SOURCES common/aes128_bench.cpp DEPS kova-common OpenSSL::Crypto)

# SHA-1 and AES-128 of kova-common side by side with OpenSSL on the same data.
kova_add_benchmark(NAME sha1_bench SOURCES sha1_bench.cpp DEPS kova-common OpenSSL::Crypto)
kova_add_benchmark(NAME aes128_bench SOURCES aes128_bench.cpp DEPS kova-common OpenSSL::Crypto)

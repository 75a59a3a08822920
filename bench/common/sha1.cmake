# SHA-1 of kova-common side by side with OpenSSL on the same data.
kova_add_benchmark(NAME sha1_bench SOURCES common/sha1_bench.cpp DEPS kova-common OpenSSL::Crypto)

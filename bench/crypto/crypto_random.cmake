kova_add_benchmark(NAME crypto_random_bench SOURCES crypto/crypto_random_bench.cpp DEPS kova-crypto)

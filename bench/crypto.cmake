kova_add_benchmark(NAME crypto_random_bench SOURCES crypto_random_bench.cpp DEPS kova-crypto)
# The certificates come from the test-certificate factory, which exists with the test build.
if(TARGET kova-testing-net)
  kova_add_benchmark(NAME certificate_bench SOURCES certificate_bench.cpp DEPS kova-net kova-testing-net)
endif()

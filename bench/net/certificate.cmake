# The certificates come from the certificate factory of the support fixtures.
kova_add_benchmark(NAME certificate_bench SOURCES net/certificate_bench.cpp DEPS kova-net kova-support-net)

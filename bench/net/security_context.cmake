# The certificates come from the certificate factory of the support fixtures.
kova_add_benchmark(NAME security_context_bench SOURCES net/security_context_bench.cpp DEPS kova-net kova-support-net)

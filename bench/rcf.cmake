kova_add_benchmark(NAME rcf_bench SOURCES rcf_bench.cpp DEPS kova-rcf PkgConfig::PCAP)
kova_add_benchmark(NAME queue_bench SOURCES queue_bench.cpp DEPS kova-queue)

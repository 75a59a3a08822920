kova_add_benchmark(NAME rcf_bench SOURCES rcf/rcf_bench.cpp DEPS kova-rcf PkgConfig::PCAP)

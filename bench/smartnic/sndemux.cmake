# SmartNIC demux mirror: a barrier applying 10,000 updates and lookups from 4 threads, against
# the same entries in a std::multimap under a mutex.
kova_add_benchmark(NAME sndemux_bench SOURCES smartnic/sndemux_bench.cpp
  DEPS kova-sndemux kova-upm kova-support-upm kova-tarkdb)

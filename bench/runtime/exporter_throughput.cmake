# The text exporter writing into a temporary directory against a plain fwrite loop of the same
# bytes, and the line exporter sending to a loopback sink against socat sending a file of the
# same lines to the same kind of sink.
if(TARGET kova-support-metrics)
  kova_add_benchmark(NAME exporter_throughput_bench SOURCES runtime/exporter_throughput_bench.cpp
    DEPS kova-rpc kova-support-metrics)
endif()

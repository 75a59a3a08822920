# Shipping rate through the RPC publisher and a collector, against a generated stub's writer
# sending the same pre-built report over the same connection kind.
if(TARGET kova-support-runtime AND TARGET kova-support-rpc)
  kova_add_benchmark(NAME metrics_shipping_bench SOURCES runtime/metrics_shipping_bench.cpp
    DEPS kova-rpc kova-support-runtime kova-support-rpc)
endif()

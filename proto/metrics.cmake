# Package ostrim.kova.metrics: metrics shipping. libkova-rpc implements both ends and compiles
# the plugin's pair itself (runtime/), so there is no stub library.
kova_add_proto_library(NAME kova-proto-metrics PROTOS ostrim/kova/metrics.proto
  DEPS kova-proto-core)

# Package ostrim.kova.monitoring: the monitoring provider protocol. libkova-monitoring is its
# client; its stubs sit above libkova-rpc.
kova_add_proto_library(NAME kova-proto-monitoring PROTOS ostrim/kova/monitoring.proto
  DEPS kova-proto-core
  STUBS kova-stub-monitoring)

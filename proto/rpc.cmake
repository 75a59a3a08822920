# Package ostrim.kova.rpc: the RPC wire protocol.
kova_add_proto_library(NAME kova-proto-rpc PROTOS ostrim/kova/rpc.proto
  DEPS kova-proto-net kova-proto-core)

kova_add_test(NAME proto_definitions_test SOURCES tests/definitions_test.cpp
  DEPS kova-proto-rpc)

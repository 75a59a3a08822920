# Package ostrim.kova.cli: the metrics command-line protocol. libkova-metrics-cli serves it; its
# stubs sit above libkova-rpc for the clients.
kova_add_proto_library(NAME kova-proto-cli PROTOS ostrim/kova/cli.proto
  STUBS kova-stub-cli)

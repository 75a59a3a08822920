# Package ostrim.kova.daemon: the daemon health service. libkova-rpc implements it and compiles
# the plugin's pair itself (runtime/), so there is no stub library.
kova_add_proto_library(NAME kova-proto-daemon PROTOS ostrim/kova/daemon.proto
  DEPS kova-proto-core)

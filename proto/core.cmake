# Package ostrim.kova: core types shared by the other packages.
kova_add_proto_library(NAME kova-proto-core PROTOS ostrim/kova/core.proto)

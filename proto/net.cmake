# Package ostrim.kova.net: connection descriptions and the byte-stream proxy.
kova_add_proto_library(NAME kova-proto-net PROTOS ostrim/kova/net.proto)

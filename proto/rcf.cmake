# Package ostrim.kova.rcf: the capture rule compiled by libkova-rcf. Imports nothing.
kova_add_proto_library(NAME kova-proto-rcf PROTOS ostrim/kova/rcf.proto)

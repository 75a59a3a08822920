# Package ostrim.kova.tarkdb: the configuration database protocol (data and operations services,
# monitors, the database objects read by the libraries). Its stubs sit above libkova-rpc.
kova_add_proto_library(NAME kova-proto-tarkdb PROTOS ostrim/kova/tarkdb.proto
  DEPS kova-proto-core
  STUBS kova-stub-tarkdb)

kova_add_test(NAME proto_tarkdb_definitions_test SOURCES tests/tarkdb_definitions_test.cpp
  DEPS kova-stub-tarkdb)

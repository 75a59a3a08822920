# Fuzz target of libkova-tarkdb: the server's schema and version texts (seed corpus in
# fuzz/corpus/schema_texts/).
kova_add_fuzz_target(NAME tarkdb_schema_texts SOURCES fuzz/tarkdb_schema_texts.cc
  DEPS kova-tarkdb CORPUS fuzz/corpus/schema_texts)

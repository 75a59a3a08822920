# Fuzz targets of libkova-net's parsers of outside bytes (seed corpora in fuzz/corpus/<name>/).
kova_add_fuzz_target(NAME net_endpoint_fuzz SOURCES fuzz/endpoint_fuzz.cpp DEPS kova-net
  CORPUS fuzz/corpus/endpoint)
kova_add_fuzz_target(NAME net_connect_reply_fuzz SOURCES fuzz/connect_reply_fuzz.cpp DEPS kova-net
  CORPUS fuzz/corpus/connect_reply)

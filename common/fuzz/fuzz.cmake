# Fuzz targets of libkova-common's parsers of outside bytes (seed corpora in fuzz/corpus/<name>/).
kova_add_fuzz_target(NAME common_size_parse_fuzz SOURCES fuzz/size_parse_fuzz.cpp DEPS kova-common
  CORPUS fuzz/corpus/size_parse)
kova_add_fuzz_target(NAME common_uuid_fuzz SOURCES fuzz/uuid_fuzz.cpp DEPS kova-common
  CORPUS fuzz/corpus/uuid)

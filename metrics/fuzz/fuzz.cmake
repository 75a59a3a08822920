# Fuzz targets of libkova-metrics' parsers of outside bytes (seed corpora in fuzz/corpus/<name>/).
kova_add_fuzz_target(NAME metrics_key_path_fuzz SOURCES fuzz/key_path_fuzz.cpp DEPS kova-metrics
  CORPUS fuzz/corpus/key_path)

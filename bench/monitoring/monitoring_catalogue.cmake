# Loading a catalogue of 1,000 entries, against a bare read_json of the same file.
kova_add_benchmark(NAME monitoring_catalogue_bench SOURCES monitoring/monitoring_catalogue_bench.cpp
  DEPS kova-monitoring kova-support-monitoring)

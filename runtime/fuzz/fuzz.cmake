# Fuzz targets of the runtime's parsers of outside bytes (seed corpora in fuzz/corpus/<name>/).
kova_add_fuzz_target(NAME runtime_metrics_report_fuzz SOURCES fuzz/metrics_report_fuzz.cpp
  DEPS kova-proto-metrics kova-common CORPUS fuzz/corpus/metrics_report)
kova_add_fuzz_target(NAME runtime_exporters_fuzz SOURCES fuzz/exporters_fuzz.cpp
  DEPS kova-rpc kova-proto-metrics kova-common CORPUS fuzz/corpus/metrics_report)

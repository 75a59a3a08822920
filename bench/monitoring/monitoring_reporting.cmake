# Transitions through the reporting pipeline and the syslog reporter, against direct logger calls.
kova_add_benchmark(NAME monitoring_reporting_bench SOURCES monitoring/monitoring_reporting_bench.cpp
  DEPS kova-monitoring kova-support-monitoring)

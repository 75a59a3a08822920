# The event source's C interface: host samples from 4 threads against EventType directly, sample
# to trap file against a C loop writing the same files, and the poll tick offset.
kova_add_benchmark(NAME monitoring_event_source_bench SOURCES monitoring/monitoring_event_source_bench.cpp
  DEPS kova-monitoring kova-snutil kova-support-monitoring)

# Host samples into one poll-based event type from 1 to 8 threads, against a map and a bit under one mutex.
kova_add_benchmark(NAME monitoring_event_type_bench SOURCES monitoring/monitoring_event_type_bench.cpp
  DEPS kova-monitoring kova-snutil kova-support-monitoring)

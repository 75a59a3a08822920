# Fuzz target of libkova-upm: monitored changes in batches (seed corpus in fuzz/corpus/).
kova_add_fuzz_target(NAME upm_monitor_updates_fuzz SOURCES fuzz/upm_monitor_updates.cc
  DEPS kova-upm kova-support-upm CORPUS fuzz/corpus/monitor_updates)

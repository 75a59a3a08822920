# Fuzz target of libkova-monitoring's readers of outside bytes: the event catalogue, the
# customisation file and feature contexts (seed corpus in fuzz/corpus/monitoring_catalogue/).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME monitoring_catalogue SOURCES fuzz/monitoring_catalogue.cc
    DEPS kova-monitoring kova-support-monitoring CORPUS fuzz/corpus/monitoring_catalogue)
endif()

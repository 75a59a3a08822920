# Fuzz target of libkova-monitoring's readers of outside bytes: the event catalogue, the
# customisation file and feature contexts (seed corpus in fuzz/corpus/monitoring_catalogue/).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME monitoring_catalogue SOURCES fuzz/monitoring_catalogue.cc
    DEPS kova-monitoring kova-support-monitoring CORPUS fuzz/corpus/monitoring_catalogue)
  # The trap reporter's and the node identity's readers: node description, serial number,
  # host configuration, varbinds, feature contexts and the texts that go into a trap.
  kova_add_fuzz_target(NAME monitoring_trap_inputs SOURCES fuzz/monitoring_trap_inputs.cc
    DEPS kova-monitoring kova-support-monitoring CORPUS fuzz/corpus/monitoring_trap_inputs)
endif()
# What the local monitoring provider sends the link: requests on the Subscribe stream and
# host-data answers.
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME monitoring_provider_requests SOURCES fuzz/monitoring_provider_requests.cc
    DEPS kova-monitoring kova-support-monitoring CORPUS fuzz/corpus/monitoring_provider_requests)
endif()

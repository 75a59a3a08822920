# SNMP trap reporter: trap files in the local agent's spool and its wake-up byte; the node
# utility's initialisation, once per process.
kova_library_sources(TARGET kova-monitoring
  SOURCES snmp_reporter.cpp detail/node_utility_once.cpp
  PUBLIC_HEADERS snmp_reporter.h)
kova_add_test(NAME monitoring_snmp_reporter_test SOURCES tests/snmp_reporter_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)

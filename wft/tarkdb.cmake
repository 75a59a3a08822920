# Tracing settings from the configuration database: the follower of its global configuration
# object and the facade's Init over a database client.
kova_library_sources(TARGET kova-wft
  SOURCES workflow_tarkdb.cpp
  PUBLIC_HEADERS workflow_tarkdb.h
  DEPS kova-tarkdb)

kova_wft_sink_test(wft_workflow_tarkdb_test SOURCES tests/workflow_tarkdb_test.cpp
  DEPS kova-wft kova-testing-wft kova-testing-tarkdb)

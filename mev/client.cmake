# The client core: MevPmClient over MevPmClientImpl (sends, deletes, heartbeats, full syncs, event
# and handler registration, the start and stop of a client), and its collectors on timers.
kova_library_sources(TARGET kova-pmclient
  SOURCES mev_pm_client_class.cpp mev_pm_client_impl.cpp mev_pm_client_collection.cpp
  PUBLIC_HEADERS mev_pm_client_class.h mev_pm_client_impl.h mev_metrics_reg.h
  DEPS kova-common)
kova_add_test(NAME mev_client_test SOURCES tests/mev_client_test.cpp DEPS kova-pmclient kova-testing-mev
  LABELS tsan TIMEOUT 300)
kova_add_test(NAME mev_collector_test SOURCES tests/mev_collector_test.cpp DEPS kova-pmclient kova-testing-mev
  LABELS tsan TIMEOUT 300)

# Collect-metric notifications: the handlers' registrations and the collection of pushed collect
# requests.
kova_library_sources(TARGET kova-pmclient
  SOURCES mev_pm_client_notification_registry_entry.cpp
  PUBLIC_HEADERS mev_pm_client_notification_registry_entry.h
  DEPS kova-common)
kova_add_test(NAME mev_notification_test SOURCES tests/mev_notification_test.cpp DEPS kova-pmclient kova-testing-mev
  LABELS tsan TIMEOUT 300)
kova_add_test(NAME mev_notification_bounds_test SOURCES tests/mev_notification_bounds_test.cpp
  DEPS kova-pmclient kova-testing-mev LABELS slow tsan TIMEOUT 300)

# The monitoring provider link: the provider reporter, its communicator and call observers.
kova_library_sources(TARGET kova-monitoring
  SOURCES provider_reporter.cpp alarms_provider_communicator.cpp provider_observers.cpp
  PUBLIC_HEADERS provider_reporter.h alarms_provider_communicator.h provider_observers.h)
# Tests bind tcp://127.0.0.1:4999: the binary runs in a private network namespace.
kova_add_test(NAME monitoring_provider_link_test SOURCES tests/provider_link_test.cpp
  DEPS kova-monitoring kova-testing-monitoring NETNS LABELS tsan)
kova_add_test(NAME monitoring_provider_link_no_snic_test SOURCES tests/provider_link_no_snic_test.cpp
  DEPS kova-monitoring kova-testing-monitoring NETNS)

# The service over the configuration-database client: observers, monitor sessions of the main
# and offloaded databases, barriers.
kova_library_sources(TARGET kova-upm
  SOURCES upm_service.cpp snic_impl.cpp snic_sessions.cpp
  PUBLIC_HEADERS upm_service.h snic_impl.h
  DEPS kova-tarkdb
  PRIVATE_DEPS kova-snutil)

kova_add_test(NAME upm_service_test SOURCES tests/service_test.cpp DEPS kova-upm kova-testing-upm kova-snutil)
kova_add_test(NAME upm_service_threads_test SOURCES tests/service_threads_test.cpp
  DEPS kova-upm kova-testing-upm kova-snutil LABELS tsan)
kova_add_test(NAME upm_service_e2e_test SOURCES tests/service_e2e_test.cpp
  DEPS kova-upm kova-testing-upm kova-testing-tarkdb kova-snutil)

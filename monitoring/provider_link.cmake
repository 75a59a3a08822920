# The monitoring provider link: the provider reporter, its communicator and call observers.
kova_library_sources(TARGET kova-monitoring
  SOURCES provider_reporter.cpp alarms_provider_communicator.cpp provider_observers.cpp
  PUBLIC_HEADERS provider_reporter.h alarms_provider_communicator.h provider_observers.h)

# Event log reporter: EventLogger (event records) and SyslogReporter (template rendering).
kova_library_sources(TARGET kova-monitoring
  SOURCES event_logger.cpp syslog_reporter.cpp
  PUBLIC_HEADERS event_logger.h syslog_reporter.h)
kova_add_test(NAME monitoring_event_log_test SOURCES tests/event_log_test.cpp
  DEPS kova-monitoring kova-testing-monitoring)

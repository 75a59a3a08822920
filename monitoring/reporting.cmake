# Reporting pipeline: reported events, the reporter base and factory, the queue and the worker.
kova_library_sources(TARGET kova-monitoring
  SOURCES reported_event.cpp reporter.cpp report_queue.cpp reporting_mgr.cpp detail/event_blocks.cpp
  PUBLIC_HEADERS reported_event.h reporter.h report_queue.h reporting_mgr.h)
kova_add_test(NAME monitoring_reporting_test SOURCES tests/reporting_mgr_test.cpp
  DEPS kova-monitoring kova-testing-monitoring LABELS tsan)

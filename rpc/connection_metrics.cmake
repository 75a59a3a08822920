# RPC connection metrics: the counter classes of the connection statistics and the statistics
# under /kova/rpc/connection that every connection takes its ConnectionMetrics from.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_metrics.cpp rpc_metrics.cpp
  PUBLIC_HEADERS rpc_aggregation.h rpc_counters.h queue_stats_metrics.h connection_metrics.h rpc_metrics.h
  DEPS kova-metrics kova-net)

kova_add_test(NAME rpc_counters_test SOURCES tests/rpc_counters_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-metrics)
kova_add_test(NAME rpc_connection_metrics_test SOURCES tests/connection_metrics_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-metrics)
kova_add_test(NAME rpc_srr_queue_concurrency_test SOURCES tests/srr_queue_concurrency_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-metrics LABELS tsan)

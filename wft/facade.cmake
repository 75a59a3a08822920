# The tracing facade and scopes: the process-wide tracer, configuration, trace level and
# creation retry, and the scope objects that daemons open around their work.
kova_library_sources(TARGET kova-wft
  SOURCES trace_level.cpp workflow_util.cpp workflow_util_current_span.cpp detail/facade_hooks.cpp
    detail/span_context_fields.cpp
  PUBLIC_HEADERS trace_level.h workflow_util.h)

kova_add_test(NAME wft_workflow_util_scope_test SOURCES tests/workflow_util_scope_test.cpp
  DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_workflow_util_config_test SOURCES tests/workflow_util_config_test.cpp
  DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_workflow_util_current_span_test SOURCES tests/workflow_util_current_span_test.cpp
  DEPS kova-wft kova-testing-wft)
kova_wft_sink_test(wft_workflow_util_export_test SOURCES tests/workflow_util_export_test.cpp
  DEPS kova-wft kova-testing-wft)
kova_wft_sink_test(wft_workflow_util_threads_test SOURCES tests/workflow_util_threads_test.cpp
  DEPS kova-wft kova-testing-wft LABELS tsan)
kova_add_test(NAME wft_workflow_util_retry_slow_test SOURCES tests/workflow_util_retry_slow_test.cpp
  DEPS kova-wft kova-testing-wft LABELS slow tsan TIMEOUT 120)

# The tracing model: trace context and spans, the per-thread span stack, the root-span sampler
# and the tracer configuration; the attribute variant of wft/trace/.
kova_library_sources(TARGET kova-wft
  SOURCES trace_info.cpp span_tags.cpp workflow_span.cpp workflow_stats.cpp workflow_trace.cpp
    workflow_sampler.cpp trace_config.cpp detail/parent_trace_id.cpp
  PUBLIC_HEADERS trace/attribute_value.h trace_info.h span_tags.h workflow_span.h workflow_stats.h
    workflow_trace.h workflow_sampler.h trace_config.h)
kova_add_test(NAME wft_attribute_value_test SOURCES tests/attribute_value_test.cpp DEPS kova-wft)
kova_add_test(NAME wft_workflow_span_test SOURCES tests/workflow_span_test.cpp DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_workflow_trace_test SOURCES tests/workflow_trace_test.cpp DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_span_stack_threads_test SOURCES tests/span_stack_threads_test.cpp
  DEPS kova-wft kova-testing-wft LABELS tsan)
kova_add_test(NAME wft_workflow_sampler_test SOURCES tests/workflow_sampler_test.cpp
  DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_sampler_concurrency_test SOURCES tests/sampler_concurrency_test.cpp
  DEPS kova-wft kova-testing-wft LABELS tsan)
kova_add_test(NAME wft_trace_config_test SOURCES tests/trace_config_test.cpp DEPS kova-wft)

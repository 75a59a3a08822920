# Tracing facade: a root scope with tracing off against a bare shared-lock pair, on with the
# tracer's own span start and finish beside it, and SetCurSpanTag against SetTag_ on the span.
kova_add_benchmark(NAME wft_facade_bench SOURCES wft/wft_facade_bench.cpp DEPS kova-wft)

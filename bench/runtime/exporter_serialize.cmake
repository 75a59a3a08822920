# The text, line and record serializers on a 10 000-value report, each against a plain loop
# producing the same bytes from the same message.
kova_add_benchmark(NAME exporter_serialize_bench SOURCES runtime/exporter_serialize_bench.cpp DEPS kova-rpc)

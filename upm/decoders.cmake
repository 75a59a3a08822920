# The database message decoders, the observers' filters and the dispatch of their changes.
kova_library_sources(TARGET kova-upm
  SOURCES upm_service_impl.cpp upm_decoders.cpp
  PUBLIC_HEADERS upm_service_impl.h)

kova_add_test(NAME upm_decoders_test SOURCES tests/decoders_test.cpp DEPS kova-upm kova-testing-upm)
kova_add_test(NAME upm_dispatch_test SOURCES tests/dispatch_test.cpp DEPS kova-upm kova-testing-upm)
kova_add_test(NAME upm_reference_model_test SOURCES tests/reference_model_test.cpp
  DEPS kova-upm kova-testing-upm)
kova_add_test(NAME upm_queries_during_deltas_test SOURCES tests/queries_during_deltas_test.cpp
  DEPS kova-upm kova-testing-upm LABELS tsan)
kova_add_test(NAME upm_tracing_test SOURCES tests/tracing_test.cpp DEPS kova-upm kova-testing-upm)

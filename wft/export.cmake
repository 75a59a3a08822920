# The span export of workflow tracing: the tracing layer of wft/trace/ (ids, spans, processors,
# exporters) as an object library compiled with hidden visibility into libkova-wft, and the
# tracer and spans of libkova-wft over it. Only libkova-wft's own symbols and curl_multi_wakeup
# leave the library.
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(kova-wft-trace-layer OBJECT
  trace/span_context.cpp trace/span_data.cpp trace/span_processor.cpp trace/batch_span_processor.cpp
  trace/tracer.cpp trace/stdout_exporter.cpp)
set_target_properties(kova-wft-trace-layer PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(kova-wft-trace-layer PRIVATE KOVA_WFT_VERSION="${PROJECT_VERSION}")
target_include_directories(kova-wft-trace-layer PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(kova-wft-trace-layer PUBLIC kova-core kova-common Boost::headers
  PkgConfig::THRIFT PkgConfig::CURL Threads::Threads)

target_sources(kova-wft PRIVATE $<TARGET_OBJECTS:kova-wft-trace-layer>)
kova_library_sources(TARGET kova-wft
  PRIVATE_DEPS PkgConfig::THRIFT PkgConfig::CURL Threads::Threads)

# Layer tests link the layer's objects directly (its symbols are hidden in libkova-wft).
kova_add_test(NAME wft_trace_layer_test SOURCES trace/tests/tracer_test.cpp
  DEPS kova-wft-trace-layer kova-wft)
kova_add_test(NAME wft_batch_span_processor_test SOURCES trace/tests/batch_span_processor_test.cpp
  DEPS kova-wft-trace-layer kova-wft)
kova_add_test(NAME wft_batch_threads_test SOURCES trace/tests/batch_threads_test.cpp
  DEPS kova-wft-trace-layer kova-wft LABELS tsan)
kova_add_test(NAME wft_stdout_exporter_test SOURCES trace/tests/stdout_exporter_test.cpp
  DEPS kova-wft-trace-layer kova-wft)

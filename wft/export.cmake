# The span export of workflow tracing: the tracing layer of wft/trace/ (ids, spans, processors,
# exporters) as an object library compiled with hidden visibility into libkova-wft, and the
# tracer and spans of libkova-wft over it. Only libkova-wft's own symbols and curl_multi_wakeup
# leave the library.
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(kova-wft-trace-layer OBJECT
  trace/span_context.cpp trace/span_data.cpp trace/span_processor.cpp trace/batch_span_processor.cpp
  trace/tracer.cpp trace/stdout_exporter.cpp trace/jaeger_thrift.cpp trace/jaeger_udp_exporter.cpp
  trace/jaeger_http_exporter.cpp)
set_target_properties(kova-wft-trace-layer PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(kova-wft-trace-layer PRIVATE KOVA_WFT_VERSION="${PROJECT_VERSION}")
target_include_directories(kova-wft-trace-layer PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(kova-wft-trace-layer PUBLIC kova-core kova-common Boost::headers
  PkgConfig::THRIFT PkgConfig::CURL Threads::Threads)

target_sources(kova-wft PRIVATE $<TARGET_OBJECTS:kova-wft-trace-layer>)
kova_library_sources(TARGET kova-wft
  SOURCES otel_ids.cpp otel_span.cpp otel_trace.cpp curl_multi_wakeup.cpp
  PUBLIC_HEADERS otel_ids.h otel_span.h otel_trace.h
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

# The span sink and its decoder generated from the Jaeger IDL: the set-up (scripts/install-deps.sh,
# run by setup.sh and test.sh) fetches and compiles it into .deps/ of the source tree once, so
# every build directory shares it and the suite runs offline; the wft_jaeger_idl fixture only
# checks that it is there.
set(KOVA_WFT_IDL_DIR ${PROJECT_SOURCE_DIR}/.deps/jaeger-idl-3.19.0 CACHE INTERNAL "the span sink's decoder")
# The testing fixtures are declared after the areas, hence the deferred call.
# The sink's paths go to whichever fixture library compiles testing/wft/ sources.
function(_kova_wft_sink_definitions)
  foreach(fixtures IN ITEMS kova-support-wft kova-testing-wft)
    if(TARGET ${fixtures})
      get_target_property(type ${fixtures} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_definitions(${fixtures} PRIVATE
          KOVA_WFT_SPAN_SINK="${PROJECT_SOURCE_DIR}/testing/wft/span_sink.py"
          KOVA_WFT_IDL_GEN_PY="${KOVA_WFT_IDL_DIR}/gen-py")
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kova_wft_sink_definitions)
if(KOVA_BUILD_TESTS)
  add_test(NAME wft_jaeger_idl
    COMMAND ${CMAKE_COMMAND} -DOUT=${KOVA_WFT_IDL_DIR} -DCHECK_ONLY=ON
            -P ${PROJECT_SOURCE_DIR}/testing/wft/fetch_jaeger_idl.cmake)
  set_tests_properties(wft_jaeger_idl PROPERTIES FIXTURES_SETUP wft_jaeger_idl TIMEOUT 60)
endif()
# kova_add_test(... ) of a test that decodes with the sink, plus the fixture.
function(kova_wft_sink_test name)
  kova_add_test(NAME ${name} ${ARGN})
  if(KOVA_BUILD_TESTS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wft_jaeger_idl)
  endif()
endfunction()

kova_wft_sink_test(wft_jaeger_udp_exporter_test SOURCES trace/tests/jaeger_udp_exporter_test.cpp
  DEPS kova-wft-trace-layer kova-testing-wft kova-wft)
kova_wft_sink_test(wft_jaeger_http_exporter_test SOURCES trace/tests/jaeger_http_exporter_test.cpp
  DEPS kova-wft-trace-layer kova-testing-wft kova-wft)

# The tracer and spans over the layer, through libkova-wft's exported surface only.
kova_add_test(NAME wft_otel_trace_test SOURCES tests/otel_trace_test.cpp DEPS kova-wft kova-testing-wft)
kova_wft_sink_test(wft_otel_export_test SOURCES tests/otel_export_test.cpp DEPS kova-wft kova-testing-wft)
kova_add_test(NAME wft_exported_symbols_test SOURCES tests/exported_symbols_test.cpp DEPS kova-wft)
if(KOVA_BUILD_TESTS)
  target_compile_definitions(wft_exported_symbols_test PRIVATE KOVA_WFT_LIBRARY="$<TARGET_FILE:kova-wft>")
  target_link_libraries(wft_exported_symbols_test PRIVATE ${CMAKE_DL_LIBS})
endif()

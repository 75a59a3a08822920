kova_library_sources(TARGET kova-common
  SOURCES buffer.cpp
  PUBLIC_HEADERS buffer.h ref_counted.h)
kova_add_test(NAME common_buffer_test SOURCES tests/buffer_test.cpp DEPS kova-common)
kova_add_test(NAME common_ref_counted_test SOURCES tests/ref_counted_test.cpp DEPS kova-common LABELS tsan)

# Included from common/CMakeLists.txt: paths are relative to common/.
kova_library_sources(TARGET kova-common
  SOURCES filesystem/file_store.cpp
  PUBLIC_HEADERS filesystem/file_store.h)
kova_add_test(NAME common_file_store_test SOURCES filesystem/tests/file_store_test.cpp
  DEPS kova-common kova-testing-common)

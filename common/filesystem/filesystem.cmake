# Included from common/CMakeLists.txt: paths are relative to common/.
kova_library_sources(TARGET kova-common
  SOURCES filesystem/filesystem.cpp filesystem/filesystem_impl.cpp
  PUBLIC_HEADERS filesystem/filesystem.h filesystem/filesystem_impl.h
  DEPS Boost::filesystem)
kova_add_test(NAME common_filesystem_test SOURCES filesystem/tests/filesystem_test.cpp
  DEPS kova-common kova-testing-common)

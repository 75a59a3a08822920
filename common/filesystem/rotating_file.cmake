# Included from common/CMakeLists.txt: paths are relative to common/.
kova_library_sources(TARGET kova-common
  SOURCES filesystem/rotating_file.cpp
  PUBLIC_HEADERS filesystem/rotating_file.h)
kova_add_test(NAME common_rotating_file_test SOURCES filesystem/tests/rotating_file_test.cpp
  DEPS kova-common kova-testing-common LABELS tsan)

kova_library_sources(TARGET kova-common
  SOURCES retry_policy.cpp
  PUBLIC_HEADERS retry_policy.h)
kova_add_test(NAME common_retry_policy_test SOURCES tests/retry_policy_test.cpp DEPS kova-common LABELS tsan)

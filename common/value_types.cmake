# Header-only value types; each library compiles the instances it uses.
kova_library_sources(TARGET kova-common
  PUBLIC_HEADERS result.h weak_callback.h swap_destroy.h spin_lock.h stopwatch.h array_view.h pointers.h policy.h)
kova_add_test(NAME common_result_test SOURCES tests/result_test.cpp DEPS kova-common)
kova_add_test(NAME common_weak_callback_test SOURCES tests/weak_callback_test.cpp DEPS kova-common LABELS tsan)
kova_add_test(NAME common_spin_lock_test SOURCES tests/spin_lock_test.cpp DEPS kova-common LABELS tsan)
kova_add_test(NAME common_value_types_test SOURCES tests/value_types_test.cpp DEPS kova-common)

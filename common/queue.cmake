# Queue templates (header only): the time-stamped FIFOs (owner-locked and self-locked) and the
# observer interface they report to.
kova_library_sources(TARGET kova-common
  PUBLIC_HEADERS queue/queue.h queue/queue_metrics.h queue/synchronized_queue.h)

kova_add_test(NAME common_queue_test SOURCES tests/queue_test.cpp DEPS kova-common)
kova_add_test(NAME common_synchronized_queue_test SOURCES tests/synchronized_queue_test.cpp DEPS kova-common
  LABELS tsan)
kova_library_sources(TARGET kova-common PUBLIC_HEADERS queue/mpsc_queue.h)
kova_add_test(NAME common_mpsc_queue_test SOURCES tests/mpsc_queue_test.cpp DEPS kova-common LABELS tsan)
kova_library_sources(TARGET kova-common PUBLIC_HEADERS queue/recycle_pool.h)
kova_add_test(NAME common_recycle_pool_test SOURCES tests/recycle_pool_test.cpp DEPS kova-common LABELS tsan)

# Queue templates (header only): the time-stamped FIFO and the observer interface it reports to.
kova_library_sources(TARGET kova-common
  PUBLIC_HEADERS queue/queue.h queue/queue_metrics.h)

kova_add_test(NAME common_queue_test SOURCES tests/queue_test.cpp DEPS kova-common)

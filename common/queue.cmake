# Queue templates (header only): the time-stamped FIFO and the observer interface it reports to.
kova_library_sources(TARGET kova-common
  PUBLIC_HEADERS queue/queue.h queue/queue_metrics.h)

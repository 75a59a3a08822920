# The weighted round-robin queue set (header only) of the transmit queues and the channel scheduler.
kova_library_sources(TARGET kova-rpc
  PUBLIC_HEADERS srr_queue.h)

kova_add_test(NAME rpc_srr_queue_test SOURCES tests/srr_queue_test.cpp DEPS kova-rpc kova-testing-rpc)

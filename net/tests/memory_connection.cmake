kova_add_test(NAME net_memory_connection_test SOURCES tests/memory_connection_test.cpp DEPS kova-testing-net
  LABELS tsan)

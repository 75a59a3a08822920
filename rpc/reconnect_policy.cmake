# Reconnect policy of connection keepers.
kova_library_sources(TARGET kova-rpc
  SOURCES reconnect_policy.cpp
  PUBLIC_HEADERS reconnect_policy.h
  DEPS kova-common)
kova_add_test(NAME rpc_reconnect_policy_test SOURCES tests/reconnect_policy_test.cpp DEPS kova-rpc)

# Connection keeper and its builder: one kept RPC connection with back-offs and classified failures.
kova_library_sources(TARGET kova-rpc
  SOURCES connection_keeper.cpp connection_keeper_builder.cpp
  PUBLIC_HEADERS connection_keeper.h connection_keeper_builder.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_connection_keeper_test SOURCES tests/connection_keeper_test.cpp
  DEPS kova-rpc kova-testing-rpc)

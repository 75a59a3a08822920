# Random stream ids (version 4 UUIDs) from the FIPS random device.
kova_library_sources(TARGET kova-rpc
  SOURCES uuid_generator.cpp
  PUBLIC_HEADERS uuid_generator.h
  DEPS kova-crypto)
kova_add_test(NAME rpc_uuid_generator_test SOURCES tests/uuid_generator_test.cpp DEPS kova-rpc)
kova_add_test(NAME rpc_uuid_generator_concurrency_test SOURCES tests/uuid_generator_concurrency_test.cpp
  DEPS kova-rpc LABELS tsan)

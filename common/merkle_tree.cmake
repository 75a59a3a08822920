# Merkle tree over BLAKE2b (libb2). blake2b_state is part of the interface, so callers link
# libb2 themselves to make the states; kova-common links it privately.
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
kova_library_sources(TARGET kova-common
  SOURCES merkle_tree.cpp
  PUBLIC_HEADERS merkle_tree.h
  PRIVATE_DEPS PkgConfig::LIBB2)
kova_add_test(NAME common_merkle_tree_test SOURCES tests/merkle_tree_test.cpp DEPS kova-common PkgConfig::LIBB2)

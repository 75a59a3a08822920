# Merkle tree build against the same BLAKE2b work done on flat arrays.
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
kova_add_benchmark(NAME merkle_tree_bench SOURCES common/merkle_tree_bench.cpp DEPS kova-common PkgConfig::LIBB2)

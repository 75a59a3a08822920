// Building a Merkle tree of 65 536 leaves (hash_len 32) against the same BLAKE2b work on flat
// arrays: the 65 535 inner hashes alone, and the leaf finalisations plus the inner hashes.
#include <benchmark/benchmark.h>
#include <blake2.h>

#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/log.h"
#include "common/merkle_tree.h"
#include "bench/detail/allocation_counter.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

// A power of two (2^16), so InnerHashes can halve the level down to one hash with no remainder. At
// an odd count its integer division would drop the last hash of the level.
constexpr unsigned kLeaves = 65536;
constexpr size_t kHashLen = 32;

// Fresh states for every block (each 64 bytes of data), copied in before each iteration
// because a state is finalised only once.
struct Blocks {
  // Ids start at 1 while templates is indexed from 0, hence id - 1 here and in Refresh. Block 1
  // holds the bytes 7, 8, 9 and so on.
  Blocks() {
    templates.resize(kLeaves);
    for (unsigned id = 1; id <= kLeaves; ++id) {
      unsigned char data[64];
      for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(id * 7 + i);
      blake2b_init(&templates[id - 1], kHashLen);
      // 64 bytes are less than BLAKE2b's 128-byte block, so the update only buffers them and the
      // compression is left to the finalisation, inside the timed part.
      blake2b_update(&templates[id - 1], data, sizeof data);
      // The map gets its own copy of the state, so finalising that one leaves the template
      // reusable.
      map[id] = boost::make_shared<blake2b_state>(templates[id - 1]);
    }
  }
  void Refresh() {
    // Assigns through the existing pointers instead of replacing them, so the map keeps its layout
    // and refilling it needs no heap allocation.
    for (auto& entry : map) *entry.second = templates[entry.first - 1];
  }
  std::vector<blake2b_state> templates;
  boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>> map;
};

Blocks& TheBlocks() {
  // Built on the first call and then shared by the benchmarks that use it. The map may hold states
  // finalised by an earlier run, so call Refresh before each build from it.
  static Blocks blocks;
  return blocks;
}

// The build alone: the previous tree is freed while the clock is stopped.
void BM_MerkleTree65536(benchmark::State& state) {
  kova::core::library_log_level = kova::log_level::kWarning;  // no per-build info lines
  Blocks& blocks = TheBlocks();
  const kova::MerkleTreeConfig config{kLeaves, kHashLen, 17};
  std::unique_ptr<kova::MerkleTree> tree;
  boost::shared_ptr<kova::MerkleTreeNode> root;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    state.PauseTiming();
    // Both pointers are empty in the first iteration. The last tree is freed when the function
    // returns, after the timed loop has ended.
    root.reset();
    tree.reset();
    blocks.Refresh();
    state.ResumeTiming();
    tree = std::make_unique<kova::MerkleTree>(config);
    root = tree->GenerateTreeFromSparseSequence(blocks.map);
    benchmark::DoNotOptimize(root->hash.data());
  }
  allocations.Report();
  state.SetItemsProcessed(int64_t(state.iterations()) * kLeaves);
}
BENCHMARK(BM_MerkleTree65536)->Unit(benchmark::kMillisecond);

// Build and free.
void BM_MerkleTree65536WithTeardown(benchmark::State& state) {
  kova::core::library_log_level = kova::log_level::kWarning;
  Blocks& blocks = TheBlocks();
  const kova::MerkleTreeConfig config{kLeaves, kHashLen, 17};
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    state.PauseTiming();
    blocks.Refresh();
    state.ResumeTiming();
    // Tree and root are locals of the loop body, so they are destroyed at its end with the clock
    // running, the root first. That is the teardown this case adds.
    kova::MerkleTree tree(config);
    auto root = tree.GenerateTreeFromSparseSequence(blocks.map);
    benchmark::DoNotOptimize(root->hash.data());
  }
  allocations.Report();
  state.SetItemsProcessed(int64_t(state.iterations()) * kLeaves);
}
BENCHMARK(BM_MerkleTree65536WithTeardown)->Unit(benchmark::kMillisecond);

// Level by level over one flat array: 32768 + 16384 + ... + 1 = 65 535 inner hashes.
void InnerHashes(std::vector<uint8_t>& level) {
  // Half the input is enough for the largest output level, and the smaller levels reuse the same
  // buffer.
  std::vector<uint8_t> next(level.size() / 2);
  // n is the number of hashes in the current level. With n = 4, hashes 0 and 1 give output 0, and
  // 2 and 3 give output 1; these are copied back, n = 2 gives the root, and n = 1 ends the loop
  // with the root in the first 32 bytes of level.
  for (size_t n = level.size() / kHashLen; n > 1; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) {
      blake2b_state s;
      blake2b_init(&s, kHashLen);
      // The two children lie next to each other, so one 64-byte update covers both without joining
      // them first.
      blake2b_update(&s, &level[2 * i * kHashLen], 2 * kHashLen);
      blake2b_final(&s, &next[i * kHashLen], kHashLen);
    }
    std::memcpy(level.data(), next.data(), n / 2 * kHashLen);
  }
}

void BM_PlainBlake2bInner65535(benchmark::State& state) {
  std::vector<uint8_t> leaves(kLeaves * kHashLen);
  for (size_t i = 0; i < leaves.size(); ++i) leaves[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> level;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    // InnerHashes overwrites its argument, so the leaves are restored each time. This copy of 2
    // MiB is timed, but level allocates only in the first iteration and keeps its capacity.
    level = leaves;
    InnerHashes(level);
    benchmark::DoNotOptimize(level.data());
  }
  allocations.Report();
  // Counts leaves, as the tree cases do, so that the items per second can be compared directly.
  state.SetItemsProcessed(int64_t(state.iterations()) * kLeaves);
}
BENCHMARK(BM_PlainBlake2bInner65535)->Unit(benchmark::kMillisecond);

void BM_PlainBlake2bLeavesAndInner(benchmark::State& state) {
  Blocks& blocks = TheBlocks();
  std::vector<blake2b_state> states(kLeaves);
  std::vector<uint8_t> level(kLeaves * kHashLen);
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    state.PauseTiming();
    // The vectors have equal size, so this reuses the storage of states, and the copying stays off
    // the clock.
    states = blocks.templates;
    state.ResumeTiming();
    for (unsigned i = 0; i < kLeaves; ++i) blake2b_final(&states[i], &level[i * kHashLen], kHashLen);
    InnerHashes(level);
    benchmark::DoNotOptimize(level.data());
  }
  allocations.Report();
  state.SetItemsProcessed(int64_t(state.iterations()) * kLeaves);
}
BENCHMARK(BM_PlainBlake2bLeavesAndInner)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Checks that a tree built from a sparse set of numbered blocks gives the expected root hash, by
 * recomputing the hashes with plain BLAKE2b calls and, for one full tree, with an external
 * program. The helpers produce the same text per block id both as a finished leaf hash and as an
 * open hash state. The tree takes a map of such states, finalises them into leaves and combines
 * the leaves upwards, so each population is given newly made states. Ids start at 1, and a node's
 * place follows from its id, not from the order of the map. The later tests cover refused ids,
 * configs and states, the limits of height and id, and two ways of building that must agree.
 */
#include "common/merkle_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/log.h"
#include "common/string_format.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

using Bytes = std::vector<uint8_t>;
using BlockMap = boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>>;

std::string Hex(const Bytes& b) { return hex_string(b.data(), b.size()); }

// One-shot, unkeyed hash. The digest length is itself an input to BLAKE2b, so a 16-byte result is
// not the start of the 32-byte one.
Bytes Blake(const Bytes& data, size_t len = 32) {
  Bytes out(len);
  blake2b(out.data(), data.data(), nullptr, len, data.size(), 0);
  return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Version 0 adds no suffix; any other version gives the same id different data, for example "data
// of block 4 v1".
std::string BlockData(unsigned int id, int version = 0) {
  return "data of block " + std::to_string(id) + (version ? " v" + std::to_string(version) : "");
}

Bytes LeafHash(unsigned int id, int version = 0) {
  const std::string d = BlockData(id, version);
  return Blake(Bytes(d.begin(), d.end()));
}

// The state has taken in the data but is not finalised: that is left to the tree. With the default
// length, finalising it gives the value of LeafHash for the same id and version.
boost::shared_ptr<blake2b_state> StateFor(unsigned int id, size_t len = 32, int version = 0) {
  auto state = boost::make_shared<blake2b_state>();
  blake2b_init(state.get(), len);
  const std::string d = BlockData(id, version);
  blake2b_update(state.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size());
  return state;
}

// The bucket count and the insertion order both affect the order in which the map is iterated,
// which lets a test vary that order while keeping the same blocks.
BlockMap MapOf(const std::vector<unsigned int>& ids, size_t buckets = 0) {
  BlockMap m(buckets);
  for (unsigned int id : ids) m[id] = StateFor(id);
  return m;
}

// Visits a node before its children and recurses once per level, so the stack depth equals the
// height of the tree.
void ForEachNode(const MerkleTreeNode& node, const std::function<void(const MerkleTreeNode&)>& f) {
  f(node);
  if (node.left) ForEachNode(*node.left, f);
  if (node.right) ForEachNode(*node.right, f);
}

// BLAKE2b-256 through the b2sum program over the bytes written to a file.
std::string B2sum(const testing::TempDir& dir, const Bytes& data) {
  static int n = 0;
  const std::string path = dir.File("b2_" + std::to_string(n++));
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before b2sum opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  FILE* pipe = popen(("b2sum -l 256 '" + path + "'").c_str(), "r");
  // The fatal ASSERT macros need a function returning void, so a failed popen is recorded here and
  // the function is left by hand on the next line.
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return "";
  char line[512] = {0};
  // The digest comes first on the output line: 256 bits are 32 bytes, or 64 hex digits. No output
  // gives an empty string, which then fails the caller's comparison.
  std::string out = fgets(line, sizeof line, pipe) ? std::string(line).substr(0, 64) : "";
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

class MerkleTreeTest : public ::testing::Test {
 protected:
  // Four leaves, 32-byte hashes and three levels. The height counts the root and the leaves: 1 + 2
  // + 4 nodes when full.
  MerkleTreeConfig config_{4, 32, 3};
};

TEST_F(MerkleTreeTest, FullTreeRootAgainstLibb2AndB2sum) {
  MerkleTree tree(config_);
  auto root = tree.GenerateTreeFromSparseSequence(MapOf({1, 2, 3, 4}));
  ASSERT_TRUE(root);

  // An inner node with two children hashes the left child's hash followed by the right one's, so
  // swapping two blocks would change the root.
  const Bytes left = Blake(Concat(LeafHash(1), LeafHash(2)));
  const Bytes right = Blake(Concat(LeafHash(3), LeafHash(4)));
  const Bytes expected = Blake(Concat(left, right));
  EXPECT_EQ(Hex(root->hash), Hex(expected));
  ASSERT_TRUE(root->left && root->right);
  EXPECT_EQ(Hex(root->left->hash), Hex(left));
  EXPECT_EQ(Hex(root->right->hash), Hex(right));
  ASSERT_TRUE(root->left->left && root->left->left->leaf_id);
  EXPECT_EQ(*root->left->left->leaf_id, 1u);
  EXPECT_EQ(*root->left->right->leaf_id, 2u);
  EXPECT_EQ(*root->right->left->leaf_id, 3u);
  EXPECT_EQ(*root->right->right->leaf_id, 4u);
  EXPECT_FALSE(root->promoted);

  testing::TempDir dir;
  // The program checks the inner nodes and the root; the leaf hashes fed to it still come from the
  // library.
  const std::string left_prog = B2sum(dir, Concat(LeafHash(1), LeafHash(2)));
  const std::string right_prog = B2sum(dir, Concat(LeafHash(3), LeafHash(4)));
  EXPECT_EQ(left_prog, Hex(left));
  EXPECT_EQ(right_prog, Hex(right));
  EXPECT_EQ(B2sum(dir, Concat(left, right)), Hex(root->hash));
}

TEST_F(MerkleTreeTest, SingleChildrenArePromoted) {
  MerkleTree tree(config_);
  // Blocks 1 and 4 lie in different halves, each without its neighbour. The node above each takes
  // over the child's hash unchanged and is marked promoted, while the child stays in its own slot:
  // 1 on the left, 4 on the right. The root has two children again and hashes them.
  auto root = tree.GenerateTreeFromSparseSequence(MapOf({1, 4}));
  ASSERT_TRUE(root && root->left && root->right);
  EXPECT_TRUE(root->left->promoted);
  EXPECT_TRUE(root->right->promoted);
  EXPECT_FALSE(root->left->right);
  EXPECT_FALSE(root->right->left);
  EXPECT_EQ(Hex(root->left->hash), Hex(LeafHash(1)));
  EXPECT_EQ(Hex(root->right->hash), Hex(LeafHash(4)));
  EXPECT_EQ(Hex(root->hash), Hex(Blake(Concat(LeafHash(1), LeafHash(4)))));
  // The leaves keep their hashes after being copied up.
  EXPECT_EQ(Hex(root->left->left->hash), Hex(LeafHash(1)));
}

TEST_F(MerkleTreeTest, OneBlockGivesItsHashAtTheRootAndEveryHashHasHashLen) {
  for (unsigned int id : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(id);
    MerkleTree tree(config_);
    auto root = tree.GenerateTreeFromSparseSequence(MapOf({id}));
    ASSERT_TRUE(root);
    EXPECT_EQ(Hex(root->hash), Hex(LeafHash(id)));
    int nodes = 0;
    ForEachNode(*root, [&](const MerkleTreeNode& n) {
      ++nodes;
      EXPECT_EQ(n.hash.size(), 32u);
    });
    // One node per level is created for a single block; empty subtrees get none.
    EXPECT_EQ(nodes, 3);
  }
  MerkleTree full(config_);
  auto root = full.GenerateTreeFromSparseSequence(MapOf({1, 2, 3, 4}));
  int nodes = 0;
  ForEachNode(*root, [&](const MerkleTreeNode& n) {
    ++nodes;
    EXPECT_EQ(n.hash.size(), 32u);
  });
  EXPECT_EQ(nodes, 7);
}

TEST_F(MerkleTreeTest, OutOfRangeIdsAreLeftOutAndAnEmptyMapGivesNoRoot) {
  testing::LogCapture capture;
  MerkleTree with(config_);
  // Id 5 is the first one past the four leaves. It is dropped with a warning and the rest of the
  // map is used as if it had not been there.
  auto root_with = with.GenerateTreeFromSparseSequence(MapOf({1, 3, 5}));
  auto warning = capture.FindText("Block id 5 is out of range. Not adding this block.");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
  EXPECT_EQ(warning->component, "kova-core");
  EXPECT_EQ(warning->tag, "");

  MerkleTree without(config_);
  auto root_without = without.GenerateTreeFromSparseSequence(MapOf({1, 3}));
  ASSERT_TRUE(root_with && root_without);
  EXPECT_EQ(Hex(root_with->hash), Hex(root_without->hash));

  MerkleTree tree(config_);
  EXPECT_EQ(tree.AddDataBlock(5), nullptr);
  EXPECT_EQ(tree.AddDataBlock(0), nullptr);
  EXPECT_EQ(capture.CountText("Block id 0 is out of range. Not adding this block."), 1u);
  // The refused calls above added no leaf, so there is still nothing to make a root from. An empty
  // map alone does not cause this: a tree that already has leaves returns its root.
  EXPECT_FALSE(tree.GenerateTreeFromSparseSequence(BlockMap()));
}

TEST_F(MerkleTreeTest, RootIsTheSameAcrossRepopulationBucketCountsAndOrders) {
  MerkleTree tree(config_);
  const std::string first = Hex(tree.GenerateTreeFromSparseSequence(MapOf({1, 2, 4}))->hash);
  // The second call reuses the nodes of the first but needs a new map, since the states of the
  // first one have been finalised.
  const std::string second = Hex(tree.GenerateTreeFromSparseSequence(MapOf({1, 2, 4}))->hash);
  EXPECT_EQ(first, second);

  // New data for a block below a promoted node reaches the root on the next population.
  BlockMap changed = MapOf({1, 2});
  changed[4] = StateFor(4, 32, 1);
  // Blocks 1 and 2 are hashed together, while 4 has no neighbour and is promoted, so its new hash
  // enters the root directly. A stale copy in the promoted node would show up here.
  const Bytes expected = Blake(Concat(Blake(Concat(LeafHash(1), LeafHash(2))), LeafHash(4, 1)));
  EXPECT_EQ(Hex(tree.GenerateTreeFromSparseSequence(changed)->hash), Hex(expected));

  struct Case {
    std::vector<unsigned int> order;
    size_t buckets;
  } cases[] = {{{1, 2, 4}, 1}, {{4, 2, 1}, 3}, {{2, 0, 4, 1}, 7}, {{0, 4, 1, 2}, 64}, {{4, 1, 0, 2}, 1024}};
  testing::LogCapture capture;
  for (const auto& c : cases) {
    MerkleTree t(config_);
    auto root = t.GenerateTreeFromSparseSequence(MapOf(c.order, c.buckets));
    ASSERT_TRUE(root);
    EXPECT_EQ(Hex(root->hash), first) << "buckets " << c.buckets;
  }
  // Id 0 is in three of the five cases, and it must change nothing but the log.
  EXPECT_EQ(capture.CountText("Block id 0 is out of range. Not adding this block."), 3u);
}

TEST_F(MerkleTreeTest, HeightOneMakesTheRootTheLeaf) {
  MerkleTreeConfig config{4, 32, 1};
  MerkleTree tree(config);
  // With a single level there is no descent, so the root itself takes the block and its id.
  auto root = tree.GenerateTreeFromSparseSequence(MapOf({3}));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_leaf);
  ASSERT_TRUE(root->leaf_id);
  EXPECT_EQ(*root->leaf_id, 3u);
  EXPECT_FALSE(root->left || root->right);
  EXPECT_EQ(Hex(root->hash), Hex(LeafHash(3)));
}

// Far more levels than ids need: a chain of promoted nodes, computed and freed without
// running out of stack.
TEST_F(MerkleTreeTest, ATallTreeKeepsTheLeafHashAtTheRoot) {
  // The tallest tree a config may ask for; one level more is refused (see the bad-input table).
  MerkleTreeConfig config{4, 32, kMaxMerkleTreeHeight};
  boost::shared_ptr<MerkleTreeNode> root;
  {
    testing::LogCapture capture;
    MerkleTree tree(config);
    EXPECT_FALSE(capture.FindText("config invalid"));
    root = tree.GenerateTreeFromSparseSequence(MapOf({2, 3}));
  }
  ASSERT_TRUE(root);
  // Blocks 2 and 3 fall on either side of the first split of 1 to 4, so the root combines two
  // hashes. Below it each side is a chain of single children that passes the leaf hash up
  // unchanged.
  EXPECT_EQ(Hex(root->hash), Hex(Blake(Concat(LeafHash(2), LeafHash(3)))));
  // The tree object is already gone, so this drops the test's last reference and frees the long
  // chains here.
  root.reset();
}

TEST_F(MerkleTreeTest, AddDataBlockReturnsTheSameLeafAndTheRootOutlivesTheTree) {
  boost::shared_ptr<MerkleTreeNode> root;
  {
    MerkleTree tree(config_);
    MerkleTreeNode* leaf = tree.AddDataBlock(3);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->is_leaf);
    ASSERT_TRUE(leaf->leaf_id);
    EXPECT_EQ(*leaf->leaf_id, 3u);
    // A new leaf holds zeros up to the hash length until a hash is set.
    EXPECT_EQ(leaf->hash, Bytes(32, 0));
    // Adding an id again finds the existing leaf instead of replacing it, so a pointer obtained
    // earlier still refers to the node in the tree.
    EXPECT_EQ(tree.AddDataBlock(3), leaf);
    EXPECT_NE(tree.AddDataBlock(4), leaf);

    Bytes h = LeafHash(3);
    leaf->SetHash(h.data(), 32);
    EXPECT_EQ(Hex(tree.PopulateHash(*leaf)), Hex(h));
    // The root is shared with the caller and keeps its nodes alive after the tree is destroyed at
    // the end of this block.
    root = tree.GenerateTreeFromSparseSequence(MapOf({3}));
  }
  ASSERT_TRUE(root);
  EXPECT_EQ(Hex(root->right->left->hash), Hex(LeafHash(3)));
  EXPECT_EQ(root->right->right->hash, Bytes(32, 0));  // block 4 was added without a hash
}

// The descent halves [start, end] without overflowing for the largest trees.
TEST(MerkleTreeDescentTest, LogsThePathAndHandlesTheLargestIds) {
  testing::LogCapture capture;
  testing::ScopedLogLevel level(core::library_log_level, log_level::kTrace);
  MerkleTreeConfig small{4, 32, 3};
  MerkleTree tree(small);
  // An id up to mid goes left, a larger one right. Id 3 is above 2, so it goes right into 3 to 4,
  // and there it equals mid and goes left.
  tree.AddDataBlock(3);
  EXPECT_TRUE(capture.FindText("Creating root node"));
  EXPECT_TRUE(capture.FindText("start 1, end 4, mid 2, level 1"));
  EXPECT_TRUE(capture.FindText("start 3, end 4, mid 3, level 2"));
  capture.Clear();
  BlockMap one;
  one[3] = StateFor(3);
  tree.GenerateTreeFromSparseSequence(one);
  EXPECT_TRUE(capture.FindText("Leaf node: returning hash " + Hex(LeafHash(3))));
  EXPECT_EQ(capture.CountText("No left child"), 1u);  // the root
  EXPECT_EQ(capture.CountText("No right child"), 1u);  // the inner node above leaf 3
  EXPECT_TRUE(capture.FindText("Populating hashes done."));

  capture.Clear();
  // Each level halves the range, so 32 halvings plus the root's level make a height of 33. Here
  // start + end is 2^32, which wraps to 0 in 32 bits; the expected mid of 2147483648 comes from 1
  // + (4294967295 - 1) / 2.
  MerkleTreeConfig huge{0xFFFFFFFFu, 16, 33};
  MerkleTree big(huge);
  MerkleTreeNode* top = big.AddDataBlock(0xFFFFFFFFu);
  EXPECT_TRUE(capture.FindText("start 1, end 4294967295, mid 2147483648, level 1"));
  MerkleTreeNode* bottom = big.AddDataBlock(1);
  // This is mid + 1, the first id of the right half, so it shares the root's right child with the
  // largest id but must end in another leaf.
  MerkleTreeNode* middle = big.AddDataBlock(0x80000001u);
  ASSERT_TRUE(top && bottom && middle);
  EXPECT_NE(top, middle);

  // The largest id is the rightmost leaf, id 1 the leftmost (a one-id range goes left).
  boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>> none;
  // The map is empty, but the three leaves added above are enough to return a root to walk down
  // from.
  auto root = big.GenerateTreeFromSparseSequence(none);
  ASSERT_TRUE(root);
  const MerkleTreeNode* n = root.get();
  while (n->right || n->left) n = n->right ? n->right.get() : n->left.get();
  EXPECT_EQ(n, top);
  n = root.get();
  while (n->left || n->right) n = n->left ? n->left.get() : n->right.get();
  EXPECT_EQ(n, bottom);
}

TEST(MerkleTreeBadInputTest, InvalidConfigsAddNothingAndNeverHash) {
  struct Case {
    MerkleTreeConfig config;
    const char* values;
  } cases[] = {
      {{4, 0, 3}, "num leaves 4, height 3, hash len 0"},
      {{4, 65, 3}, "num leaves 4, height 3, hash len 65"},
      {{4, 32, 0}, "num leaves 4, height 0, hash len 32"},
      // One node per level for each block: 4 000 000 levels took hundreds of MiB.
      {{2, 32, 65}, "num leaves 2, height 65, hash len 32"},
      {{2, 32, 4000000}, "num leaves 2, height 4000000, hash len 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    testing::LogCapture capture;
    MerkleTree tree(c.config);
    auto warnings = capture.Messages();
    // The constructor reports a bad config once, with its values; the messages are read before
    // further calls can add to them.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log_level::kWarning);
    EXPECT_NE(warnings[0].text.find(c.values), std::string::npos) << warnings[0].text;

    EXPECT_EQ(tree.AddDataBlock(1), nullptr);
    BlockMap blocks = MapOf({1, 2});
    // The bytes of one state are copied to show that a refused tree leaves the caller's states
    // unfinalised and still usable.
    const blake2b_state before = *blocks[1];
    EXPECT_FALSE(tree.GenerateTreeFromSparseSequence(blocks));
    EXPECT_EQ(std::memcmp(&before, blocks[1].get(), sizeof before), 0) << "state was finalised";
  }
}

TEST(MerkleTreeBadInputTest, SetHashCopiesOnlyWhatFits) {
  testing::LogCapture capture;
  MerkleTreeNode node(32);
  Bytes big(64);
  // Every byte differs from its neighbours, so a copy from the wrong offset would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i + 1);
  node.SetHash(big.data(), 64);
  ASSERT_EQ(node.hash.size(), 32u);
  EXPECT_EQ(node.hash, Bytes(big.begin(), big.begin() + 32));
  EXPECT_EQ(capture.Count(), 1u);

  Bytes small = {9, 9};
  // A short input overwrites just its own bytes and logs nothing: byte 2 still holds 3 from the
  // first call.
  node.SetHash(small.data(), 2);
  EXPECT_EQ(node.hash[0], 9);
  EXPECT_EQ(node.hash[2], 3);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(MerkleTreeBadInputTest, UnusableStatesAreSkippedAndTheOthersMakeTheRoot) {
  MerkleTreeConfig config{4, 32, 3};
  testing::LogCapture capture;
  BlockMap blocks = MapOf({1, 4});
  blocks[2] = boost::shared_ptr<blake2b_state>();  // no state at all
  blocks[3] = StateFor(3, 16);                       // made for 16-byte digests
  MerkleTree tree(config);
  // Each unusable state leaves its leaf out, so 2 is missing beside 1 and 3 beside 4. The result
  // is the same promoted shape as for a map of 1 and 4.
  auto root = tree.GenerateTreeFromSparseSequence(blocks);
  ASSERT_TRUE(root);
  EXPECT_EQ(Hex(root->hash), Hex(Blake(Concat(LeafHash(1), LeafHash(4)))));
  EXPECT_TRUE(capture.FindText("Block id 2 has no BLAKE2b state. Not adding this block."));
  EXPECT_TRUE(capture.FindText("Block id 3"));
  EXPECT_FALSE(root->left->right);
  EXPECT_FALSE(root->right->left);
}

// A new tree is built bottom-up unless debug lines are on, when blocks are added one by one and
// populated afterwards: both give the same nodes, flags and hashes.
std::string Describe(const MerkleTreeNode& node) {
  // Writes the whole subtree as nested brackets. A dash marks a missing child, so a node with just
  // a left child reads differently from one with just a right child.
  std::string out = "(" + Hex(node.hash) + (node.promoted ? " p" : "") + (node.is_leaf ? " leaf" : "");
  if (node.leaf_id) out += " " + std::to_string(*node.leaf_id);
  out += node.left ? " L" + Describe(*node.left) : " -";
  out += node.right ? " R" + Describe(*node.right) : " -";
  return out + ")";
}

TEST(MerkleTreeBuildTest, BottomUpBuildMatchesBlockByBlockBuild) {
  struct Case {
    MerkleTreeConfig config;
    std::vector<unsigned int> ids;
  };
  // With 7 leaves the halves are uneven: 5 to 7 splits at 6, which leaves 7 alone in its range at
  // level 3 and takes one more step left to reach the leaf level, 4. Ids 9 and 10 are both outside
  // a tree of four, so both builds must give "none".
  const std::vector<Case> cases = {
      {{4, 32, 3}, {1, 2, 3, 4}},           {{4, 32, 3}, {4}},
      {{7, 32, 4}, {1, 3, 6, 7}},           {{13, 16, 5}, {2, 5, 6, 7, 11, 13, 0, 14}},
      {{5, 64, 9}, {1, 5}},                 {{1, 8, 1}, {1}},
      {{100, 32, 8}, {1, 50, 51, 99, 100}}, {{4, 32, 3}, {9, 10}},
  };
  for (const Case& c : cases) {
    std::string built[2];
    for (int debug = 0; debug < 2; ++debug) {
      testing::LogCapture capture;
      // The log level selects the way of building: info takes the bottom-up one, debug the
      // block-by-block one.
      testing::ScopedLogLevel level(core::library_log_level, debug ? log_level::kDebug : log_level::kInfo);
      MerkleTree tree(c.config);
      auto root = tree.GenerateTreeFromSparseSequence(MapOf(c.ids));
      built[debug] = root ? Describe(*root) : "none";
      EXPECT_TRUE(capture.FindText("All blocks added. Populating hashes."));
    }
    EXPECT_EQ(built[0], built[1]) << c.config.num_leaves << " leaves, height " << c.config.height;
  }
}

}  // namespace
}  // namespace kova

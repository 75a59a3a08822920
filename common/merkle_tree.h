// Binary hash tree over numbered data blocks of which only some may be present. The caller
// hashes each block with BLAKE2b (libb2) and hands the tree one state per block id; the tree
// finalises them into leaf hashes and computes the inner hashes bottom-up.
#pragma once

#include <blake2.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>

namespace kova {

// The tallest tree a config may ask for (ids are 32-bit: nothing below level 33 is reachable).
constexpr uint32_t kMaxMerkleTreeHeight = 64;

struct MerkleTreeConfig {
  uint32_t num_leaves = 0;  // the highest block id; ids run from 1 to num_leaves
  uint8_t hash_len = 0;     // bytes of every node hash, 1 to 64
  uint32_t height = 0;      // levels, root = 1, leaves = height; 2^(height-1) >= num_leaves
                            // gives every id its own leaf, a smaller height shares leaves
};

struct MerkleTreeNode {
  explicit MerkleTreeNode(size_t hash_len);
  ~MerkleTreeNode();  // deletes the subtree, right side first
  MerkleTreeNode(const MerkleTreeNode&) = delete;
  MerkleTreeNode& operator=(const MerkleTreeNode&) = delete;

  // Marks the node as the leaf of block `id`.
  void SetLeafNodeId(unsigned int id);
  // Copies `length` bytes into the hash. Bytes beyond the hash's size (or a null `bytes`) are
  // refused with a warning; only what fits is copied.
  void SetHash(unsigned char* bytes, unsigned char length);

  boost::optional<uint32_t> leaf_id;
  bool is_leaf = false;
  std::vector<uint8_t> hash;  // hash_len bytes, zero until computed or set
  std::unique_ptr<MerkleTreeNode> left;
  std::unique_ptr<MerkleTreeNode> right;
  bool promoted = false;  // the hash was taken over from the only child
};

class MerkleTree {
 public:
  // Keeps a reference to `config`, which must outlive the tree. A config with hash_len 0 or
  // above 64, or a height of 0 or above 64, is reported by one warning; such a tree adds no
  // block.
  explicit MerkleTree(const MerkleTreeConfig& config);
  ~MerkleTree();
  MerkleTree(const MerkleTree&) = delete;
  MerkleTree& operator=(const MerkleTree&) = delete;

  // The leaf of `block_id`, created with the missing nodes on its path. Null (with a warning)
  // for id 0 or an id above num_leaves, and null for an invalid config.
  MerkleTreeNode* AddDataBlock(unsigned int block_id);

  // Computes the hashes of the subtree of `node` (under the tree's lock) and returns a copy of
  // its hash; empty, with a warning, when a leaf has no hash.
  std::vector<uint8_t> PopulateHash(MerkleTreeNode& node);

  // Adds every block of `blocks`, finalises each state into its leaf's hash (each state is
  // finalised once and must not be used again) and computes all hashes. Entries with an id
  // out of range, an empty state or a state made for another digest length are skipped with a
  // warning. Returns the root, empty when no block was added; the root stays valid after the
  // tree is destroyed.
  boost::shared_ptr<MerkleTreeNode> GenerateTreeFromSparseSequence(
      const boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>>& blocks);

 private:
  bool ConfigValid() const;
  // False, with the out-of-range warning, for id 0 or an id above num_leaves.
  bool IdInRange(unsigned int block_id) const;
  // Both with mutex_ held.
  MerkleTreeNode* AddLocked(unsigned int block_id);
  const std::vector<uint8_t>& Populate(MerkleTreeNode& node);
  // Finalises `state` into `out` (hash_len bytes); false, with the warning, for a block that is
  // not to be added.
  bool FinalLeafHash(unsigned int id, blake2b_state* state, uint8_t* out);
  // A new tree of `blocks` with all hashes computed, built bottom-up (root_ is null).
  void BuildNew(const boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>>& blocks);
  void BuildSubtree(MerkleTreeNode& node, const std::pair<uint32_t, uint32_t>* first,
                    const std::pair<uint32_t, uint32_t>* last, const uint8_t* hashes, uint32_t start, uint32_t end,
                    uint32_t level);

  boost::shared_ptr<MerkleTreeNode> root_;
  const MerkleTreeConfig& config_;
  boost::mutex mutex_;
};

}  // namespace kova

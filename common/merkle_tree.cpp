#include "common/merkle_tree.h"

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/log.h"
#include "common/string_format.h"

namespace kova {

MerkleTreeNode::MerkleTreeNode(size_t hash_len) : hash(hash_len, 0) {}

namespace {

// Frees a subtree without recursion, so that a tall tree cannot exhaust the stack: every node
// is detached from its children before it is deleted, so each delete frees one node alone.
void FreeSubtree(std::unique_ptr<MerkleTreeNode> top) {
  if (!top) return;
  std::vector<MerkleTreeNode*> stack;
  stack.reserve(2 * kMaxMerkleTreeHeight);
  stack.push_back(top.release());
  while (!stack.empty()) {
    MerkleTreeNode* node = stack.back();
    stack.pop_back();
    if (node->right) stack.push_back(node->right.release());
    if (node->left) stack.push_back(node->left.release());
    delete node;
  }
}

}  // namespace

MerkleTreeNode::~MerkleTreeNode() {
  if (!left && !right) return;
  FreeSubtree(std::move(right));
  FreeSubtree(std::move(left));
}

void MerkleTreeNode::SetLeafNodeId(unsigned int id) {
  leaf_id = id;
  is_leaf = true;
}

void MerkleTreeNode::SetHash(unsigned char* bytes, unsigned char length) {
  if (bytes == nullptr) {
    KOVA_CORE_LOG(log_level::kWarning).put("SetHash: no bytes given for %u bytes; hash left as it is", length);
    return;
  }
  size_t n = length;
  if (n > hash.size()) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("SetHash: %zu bytes given for a hash of %zu bytes; copying only %zu", n, hash.size(), hash.size());
    n = hash.size();
  }
  std::memcpy(hash.data(), bytes, n);
}

MerkleTree::MerkleTree(const MerkleTreeConfig& config) : config_(config) {
  KOVA_CORE_LOG(log_level::kDebug)
      .put("MerkleTree config params: num leaves %u, height %u, hash len %u", config_.num_leaves, config_.height,
           unsigned(config_.hash_len));
  if (!ConfigValid()) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("MerkleTree config invalid: num leaves %u, height %u, hash len %u (hash len must be 1 to 64, "
             "height 1 to 64). No block will be added.",
             config_.num_leaves, config_.height, unsigned(config_.hash_len));
  }
}

MerkleTree::~MerkleTree() = default;

bool MerkleTree::ConfigValid() const {
  // Ids are 32-bit, so no level below 33 can hold a leaf of its own; a taller tree would only
  // make one node per level for each block.
  return config_.hash_len >= 1 && config_.hash_len <= BLAKE2B_OUTBYTES && config_.height >= 1 &&
         config_.height <= kMaxMerkleTreeHeight;
}

bool MerkleTree::IdInRange(unsigned int block_id) const {
  // Id 0 would share id 1's leaf, making the root depend on the order blocks are added.
  if (block_id == 0 || block_id > config_.num_leaves) {
    KOVA_CORE_LOG(log_level::kWarning).put("Block id %u is out of range. Not adding this block.", block_id);
    return false;
  }
  return true;
}

MerkleTreeNode* MerkleTree::AddDataBlock(unsigned int block_id) {
  if (!ConfigValid() || !IdInRange(block_id)) return nullptr;
  boost::lock_guard<boost::mutex> lock(mutex_);
  return AddLocked(block_id);
}

MerkleTreeNode* MerkleTree::AddLocked(unsigned int block_id) {
  KOVA_CORE_LOG(log_level::kDebug).put("Adding data block %u", block_id);
  const size_t hash_len = config_.hash_len;
  if (!root_) {
    KOVA_CORE_LOG(log_level::kDebug).put("Creating root node");
    root_ = boost::make_shared<MerkleTreeNode>(hash_len);
  }

  MerkleTreeNode* node = root_.get();
  uint32_t start = 1;
  uint32_t end = config_.num_leaves;
  for (uint32_t level = 1; level < config_.height; ++level) {
    // Written so that start + end cannot wrap for trees of more than 2^31 leaves.
    const uint32_t mid = start + (end - start) / 2;
    KOVA_CORE_LOG(log_level::kDebug).put("start %u, end %u, mid %u, level %u", start, end, mid, level);
    if (block_id <= mid) {
      if (!node->left) {
        KOVA_CORE_LOG(log_level::kDebug).put("Creating left child");
        node->left = std::make_unique<MerkleTreeNode>(hash_len);
      }
      node = node->left.get();
      end = mid;
    } else {
      if (!node->right) {
        KOVA_CORE_LOG(log_level::kDebug).put("Creating right child");
        node->right = std::make_unique<MerkleTreeNode>(hash_len);
      }
      node = node->right.get();
      start = mid + 1;
    }
  }
  node->SetLeafNodeId(block_id);
  return node;
}

std::vector<uint8_t> MerkleTree::PopulateHash(MerkleTreeNode& node) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return Populate(node);
}

// Post-order walk with an explicit stack: a tree may be far taller than the thread's stack
// allows for recursion (the height is the caller's choice).
const std::vector<uint8_t>& MerkleTree::Populate(MerkleTreeNode& top) {
  struct Frame {
    MerkleTreeNode* node;
    bool children_done;
  };
  std::vector<Frame> stack;
  stack.push_back({&top, false});
  while (!stack.empty()) {
    MerkleTreeNode& node = *stack.back().node;
    if (!stack.back().children_done) {
      stack.back().children_done = true;
      if (node.is_leaf && node.leaf_id) {
        KOVA_CORE_LOG(log_level::kDebug).put("Entering node with id %u", *node.leaf_id);
      } else {
        KOVA_CORE_LOG(log_level::kDebug).put("Entering non-leaf node");
      }
      if (node.left && node.right) {
        // Pushed right first so that the left subtree is computed first.
        stack.push_back({node.right.get(), false});
        stack.push_back({node.left.get(), false});
      } else if (node.left || node.right) {
        if (node.left) {
          KOVA_CORE_LOG(log_level::kDebug).put("No right child");
          KOVA_CORE_LOG(log_level::kDebug).put("Going left");
        } else {
          KOVA_CORE_LOG(log_level::kDebug).put("No left child");
          KOVA_CORE_LOG(log_level::kDebug).put("Going right");
        }
        node.promoted = true;
        stack.push_back({node.left ? node.left.get() : node.right.get(), false});
      } else {
        stack.pop_back();
        if (node.hash.empty()) {
          KOVA_CORE_LOG(log_level::kWarning).put("Node hash not found for leaf node!");
          continue;
        }
        KOVA_CORE_LOG(log_level::kDebug)
            .put("Leaf node: returning hash %s", hex_string(node.hash.data(), node.hash.size()).c_str());
        KOVA_CORE_LOG(log_level::kDebug).put("Exiting");
      }
      continue;
    }

    // Both children (or the only one) are computed; a child's result is its hash.
    stack.pop_back();
    if (node.left && node.right) {
      const std::vector<uint8_t>& l = node.left->hash;
      const std::vector<uint8_t>& r = node.right->hash;
      const size_t hash_len = std::min<size_t>(config_.hash_len, BLAKE2B_OUTBYTES);
      uint8_t out[BLAKE2B_OUTBYTES] = {0};
      blake2b_state state;
      blake2b_init(&state, hash_len);
      if (!l.empty()) blake2b_update(&state, l.data(), l.size());
      if (!r.empty()) blake2b_update(&state, r.data(), r.size());
      blake2b_final(&state, out, hash_len);
      node.hash.assign(out, out + hash_len);
    } else {
      // The child keeps its own hash, so populating the same tree again gives the same root.
      const std::vector<uint8_t>& child = node.left ? node.left->hash : node.right->hash;
      if (!child.empty()) node.hash = child;
    }
    KOVA_CORE_LOG(log_level::kDebug).put("Exiting");
  }
  return top.hash;
}

boost::shared_ptr<MerkleTreeNode> MerkleTree::GenerateTreeFromSparseSequence(
    const boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>>& blocks) {
  KOVA_CORE_LOG(log_level::kDebug).put("Adding %zu data blocks", blocks.size());
  if (!ConfigValid()) return {};

  // One lock for all blocks: the leaf hashes are set by this call alone.
  boost::lock_guard<boost::mutex> lock(mutex_);
  // A new tree whose ids each get a leaf of their own does not depend on the order blocks are
  // added in; without debug lines (which tell that order) it is built bottom-up in one pass.
  const bool own_leaves =
      config_.height > 32 || (uint64_t(1) << (config_.height - 1)) >= uint64_t(config_.num_leaves);
  if (!root_ && own_leaves && !LogEnabled(core::library_log_level, log_level::kDebug)) {
    BuildNew(blocks);
    return root_;
  }
  for (const auto& entry : blocks) {
    const unsigned int id = entry.first;
    uint8_t out[BLAKE2B_OUTBYTES] = {0};
    if (!FinalLeafHash(id, entry.second.get(), out)) continue;
    AddLocked(id)->SetHash(out, static_cast<unsigned char>(config_.hash_len));
  }

  KOVA_CORE_LOG(log_level::kInfo).put("All blocks added. Populating hashes.");
  if (root_) Populate(*root_);
  KOVA_CORE_LOG(log_level::kInfo).put("Populating hashes done.");
  return root_;
}

bool MerkleTree::FinalLeafHash(unsigned int id, blake2b_state* state, uint8_t* out) {
  if (!state) {
    KOVA_CORE_LOG(log_level::kWarning).put("Block id %u has no BLAKE2b state. Not adding this block.", id);
    return false;
  }
  if (!IdInRange(id)) return false;
  const size_t hash_len = config_.hash_len;
  if (blake2b_final(state, out, hash_len) != 0) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("Block id %u: its BLAKE2b state does not give %zu-byte digests. Not adding this block.", id, hash_len);
    return false;
  }
  return true;
}

void MerkleTree::BuildNew(const boost::unordered_map<unsigned int, boost::shared_ptr<blake2b_state>>& blocks) {
  const size_t hash_len = config_.hash_len;
  // Leaf hashes in one array, in the order the blocks come (the warnings keep that order), and
  // their ids sorted beside their places in it.
  std::vector<uint8_t> hashes(blocks.size() * hash_len);
  std::vector<std::pair<uint32_t, uint32_t>> leaves;
  leaves.reserve(blocks.size());
  for (const auto& entry : blocks) {
    uint8_t* out = &hashes[leaves.size() * hash_len];
    if (FinalLeafHash(entry.first, entry.second.get(), out)) {
      leaves.emplace_back(entry.first, static_cast<uint32_t>(leaves.size()));
    }
  }
  // A map of small ids often hands them over in order already.
  if (!std::is_sorted(leaves.begin(), leaves.end())) std::sort(leaves.begin(), leaves.end());

  KOVA_CORE_LOG(log_level::kInfo).put("All blocks added. Populating hashes.");
  if (!leaves.empty()) {
    root_ = boost::make_shared<MerkleTreeNode>(hash_len);
    BuildSubtree(*root_, leaves.data(), leaves.data() + leaves.size(), hashes.data(), 1, config_.num_leaves, 1);
  }
  KOVA_CORE_LOG(log_level::kInfo).put("Populating hashes done.");
}

// The same nodes, split points and hashes as adding each block and populating afterwards;
// recursion is bounded by the height (at most 64).
void MerkleTree::BuildSubtree(MerkleTreeNode& node, const std::pair<uint32_t, uint32_t>* first,
                              const std::pair<uint32_t, uint32_t>* last, const uint8_t* hashes, uint32_t start,
                              uint32_t end, uint32_t level) {
  const size_t hash_len = config_.hash_len;
  if (level == config_.height) {
    // Every id has a leaf of its own: exactly one here.
    node.SetLeafNodeId(first->first);
    std::memcpy(node.hash.data(), hashes + size_t(first->second) * hash_len, hash_len);
    return;
  }
  const uint32_t mid = start + (end - start) / 2;
  const auto* split = std::lower_bound(first, last, std::make_pair(mid + 1, uint32_t(0)));
  if (split != first) {
    node.left = std::make_unique<MerkleTreeNode>(hash_len);
    BuildSubtree(*node.left, first, split, hashes, start, mid, level + 1);
  }
  if (split != last) {
    node.right = std::make_unique<MerkleTreeNode>(hash_len);
    BuildSubtree(*node.right, split, last, hashes, mid + 1, end, level + 1);
  }
  if (node.left && node.right) {
    blake2b_state state;
    blake2b_init(&state, hash_len);
    blake2b_update(&state, node.left->hash.data(), hash_len);
    blake2b_update(&state, node.right->hash.data(), hash_len);
    blake2b_final(&state, node.hash.data(), hash_len);
  } else {
    node.promoted = true;
    node.hash = node.left ? node.left->hash : node.right->hash;
  }
}

}  // namespace kova

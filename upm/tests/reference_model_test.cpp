// The incremental table against a plain recomputation: a seeded random stream of 10,000 graph
// operations (nodes, profiles, relations, re-points, precedence and type changes, full syncs);
// after every batch the table equals the model, and the reported changes are exactly the
// difference between the model's successive states.
#include <cstdint>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "testing/upm/graph_ops.h"
#include "testing/upm/reference_model.h"
#include "upm/upm_table.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

// Has to cover each type that Generator::Profile draws. FromChanges looks for differences in these
// types only, so a type reported by the table but absent here would fail its check.
const std::set<ProfileType> kTypes{tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE, tdb::SECURITY_SWITCH_PROFILE};

// Draws from small id ranges, so that operations often meet the same nodes and also name nodes
// that are not there. The ranges for entities (1 to 40), groups (100 to 112) and profiles (200 to
// 230) do not overlap. All draws share one engine, so adding or reordering a draw changes the rest
// of the stream for a seed.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  NodeType EntityType() {
    // NODE_LSP stands twice, which gives it two draws in five against one in five for each other
    // type.
    static const NodeType types[] = {NODE_LSP, NODE_LSP, NODE_TN, NODE_LRP, NODE_VM};
    return types[Uniform(0, 4)];
  }
  uint64_t EntityId() { return Uniform(1, 40); }
  // An entity lives in one VDb, as the decoders see it: every fifth in an offloaded one.
  static uint32_t EntityVdb(uint64_t id) { return id % 5 == 0 ? 5 : 1; }
  NodeType GroupType() { return Uniform(0, 2) == 0 ? NODE_LS : NODE_CONTAINER; }
  uint64_t GroupId() { return Uniform(100, 112); }
  uint64_t ProfileId() { return Uniform(200, 230); }
  uint32_t Precedence() {
    // The value 1 is doubled to make ties more frequent. The last two are 2^31 and the largest
    // 32-bit value, which would sort below 0 if they were ever compared as signed numbers.
    static const uint32_t values[] = {0, 1, 1, 2, 3, 5, 2147483648u, 4294967295u};
    return values[Uniform(0, 7)];
  }
  ProfileMsg Profile(uint64_t id) {
    static const ProfileType types[] = {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE,
                                        tdb::SECURITY_SWITCH_PROFILE};
    std::optional<uint32_t> precedence;
    // One profile in six carries no precedence at all, which is a different input from an explicit
    // 0.
    if (Uniform(0, 5) != 0) precedence = Precedence();
    return MakeProfile(id, types[Uniform(0, 2)], precedence, {static_cast<uint64_t>(Uniform(100, 112))});
  }

  // One batch of 1 to 6 operations; returns how many.
  int Batch(NodeOperations* nodes, ProfileOperations* profiles, RelationOperations* relations) {
    const int count = Uniform(1, 6);
    for (int i = 0; i < count; ++i) {
      // One operation in four is a delete, so the graph tends to fill up while deletes still hit
      // both present and absent items.
      const Operation op = Uniform(0, 3) == 0 ? OPERATION_DELETE : OPERATION_ADD;
      switch (Uniform(0, 7)) {
        case 0: {
          const uint64_t id = EntityId();
          nodes->push_back(NodeOp(op, EntityType(), id, EntityVdb(id)));
          break;
        }
        case 1:
          nodes->push_back(NodeOp(op, GroupType(), GroupId()));
          break;
        case 2: {
          const uint64_t id = ProfileId();
          // Profile(id) draws type, precedence and group anew each time, so an update or a
          // repeated add for a known id can change all three at once.
          const Operation profile_op = Uniform(0, 2) == 0 ? OPERATION_UPDATE : op;  // precedence or type change
          profiles->push_back(ProfileOp(profile_op, Profile(id)));
          break;
        }
        case 3:
          relations->push_back(RelationOp(op, NODE_PROFILE, ProfileId(), EntityType(), EntityId()));
          break;
        case 4:
          relations->push_back(RelationOp(op, NODE_PROFILE, ProfileId(), NODE_CONTAINER, GroupId()));
          break;
        case 5: {
          const uint64_t id = EntityId();
          relations->push_back(RelationOp(op, NODE_CONTAINER, GroupId(), EntityType(), id, 1, EntityVdb(id)));
          break;
        }
        // Takes the draws 6 and 7, a quarter of all operations. It counts as one operation though
        // it adds two relations. Both may name the same group, and then the order decides: delete
        // before add leaves the relation in place.
        default: {
          // A re-point: one profile leaves a target for another.
          const uint64_t profile = ProfileId();
          relations->push_back(RelationOp(OPERATION_DELETE, NODE_PROFILE, profile, NODE_CONTAINER, GroupId()));
          relations->push_back(RelationOp(OPERATION_ADD, NODE_PROFILE, profile, NODE_CONTAINER, GroupId()));
          break;
        }
      }
    }
    return count;
  }

 private:
  std::mt19937 rng_;
};

// The change records as a state difference: entity -> (before, after).
using Difference = std::map<NodeKey, std::pair<std::map<ProfileType, std::string>, std::map<ProfileType, std::string>>>;

// Flattens the reported changes into the form FromStates builds, so the two can be compared with
// ==. On the way it checks that no entity is reported twice and that the listed types are the ones
// that really changed.
Difference FromChanges(const ProfileChanges& changes) {
  Difference out;
  for (const auto& entity : changes) {
    for (const auto& change : entity.second) {
      NodeKey key{ConvertToNodeType(change.second.entity_type), change.second.id};
      EXPECT_EQ(0u, out.count(key)) << "entity reported twice";
      auto& d = out[key];
      for (const auto& p : change.second.old_profiles) d.first[p.type()] = WithoutAppliedTo(p);
      for (const auto& p : change.second.new_profiles) d.second[p.type()] = WithoutAppliedTo(p);
      // The changed types are exactly those that differ.
      std::set<ProfileType> listed(change.first.begin(), change.first.end());
      std::set<ProfileType> differing;
      for (ProfileType t : kTypes) {
        auto a = d.first.find(t);
        auto b = d.second.find(t);
        const bool in_a = a != d.first.end(), in_b = b != d.second.end();
        // A type differs when only one side has it, or when both have it with different text. A
        // profile gained for QoS is absent in a and present in b, so QoS is inserted.
        if (in_a != in_b || (in_a && a->second != b->second)) differing.insert(t);
      }
      EXPECT_EQ(differing, listed);
    }
  }
  return out;
}

// Walks the union of the keys of both states and treats a missing entity as one with no profiles.
// An entity that appears without profiles is therefore no difference, while one that vanishes
// gives its old map and an empty one.
Difference FromStates(const EffectiveState& before, const EffectiveState& after) {
  Difference out;
  std::set<NodeKey> keys;
  for (const auto& e : before) keys.insert(e.first);
  for (const auto& e : after) keys.insert(e.first);
  static const std::map<ProfileType, std::string> kNone;
  for (const auto& key : keys) {
    auto a = before.find(key);
    auto b = after.find(key);
    const auto& x = a == before.end() ? kNone : a->second;
    const auto& y = b == after.end() ? kNone : b->second;
    if (x != y) out[key] = {x, y};
  }
  return out;
}

TEST(UpmReferenceModelTest, SeededOperationsMatchAPlainRecomputation) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Generator gen(seed);
    UPMTable table;
    ReferenceModel model;
    EffectiveState state;
    int operations = 0;
    int batches = 0;
    while (operations < 10000) {
      NodeOperations nodes;
      ProfileOperations profiles;
      RelationOperations relations;
      const bool full_sync = gen.Uniform(0, 150) == 0;
      if (full_sync) {
        table.Clear();
        model.Clear();
        // Clear reports no changes, so the remembered state is emptied too. The next comparison
        // then expects each entity of the new graph as a pure gain; with the old state kept it
        // would expect losses the table never reported.
        state.clear();
        for (int i = 0; i < 8; ++i) operations += gen.Batch(&nodes, &profiles, &relations);
      } else {
        operations += gen.Batch(&nodes, &profiles, &relations);
      }
      ProfileChanges changes;
      // Table and model get the same three lists, so only the way of computing the result differs.
      table.Update(nodes, profiles, relations, &changes);
      model.Apply(nodes, profiles, relations);
      const EffectiveState next = model.Compute();
      ASSERT_EQ(next, Snapshot(table, kTypes)) << "seed " << seed << " batch " << batches;
      ASSERT_EQ(FromStates(state, next), FromChanges(changes)) << "seed " << seed << " batch " << batches;
      state = next;
      if (gen.Uniform(0, 200) == 0) {
        // Without this the records of the batch above would be mixed with those of the clearing,
        // and FromChanges would see entities twice.
        changes.clear();
        // EntityVdb puts the ids 5, 10 and so on up to 40 into VDb 5, so this takes out entities
        // while the profiles and groups they used can stay behind for others.
        table.ClearByVdbId(5, &changes);
        model.ClearByVdbId(5);
        const EffectiveState cleared = model.Compute();
        ASSERT_EQ(cleared, Snapshot(table, kTypes)) << "seed " << seed << " clear after batch " << batches;
        ASSERT_EQ(FromStates(state, cleared), FromChanges(changes));
        state = cleared;
      }
      ++batches;
    }
    // Guards against a run in which both sides agree only because they are empty.
    EXPECT_FALSE(state.empty());
  }
}

}  // namespace

// The graph: duplicates and missing items, impacted entities found before a change, relations
// that wait for their nodes, groups of groups, logical switches under CONTAINER, clearing.
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/upm/graph_ops.h"
#include "upm/log.h"
#include "upm/upm_table.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
using ostrim::kova::tarkdb::IPFIX_SWITCH_PROFILE;
using ostrim::kova::tarkdb::QOS_SWITCH_PROFILE;

// The profile ids the table holds for an LSP, by type.
std::string EffectiveId(const UPMTable& table, uint64_t lsp, ProfileType type = IPFIX_SWITCH_PROFILE) {
  // The result is the serialized id, so it compares directly with Id(n). "none" stands for a
  // failed query.
  ProfileMsg out;
  if (!table.QueryEffectiveProfile(ENTITY_LSP, Id(lsp), type, &out)) return "none";
  return out.id().SerializeAsString();
}

// Counts change records across the entity types, since the map has one entry per type and each
// entry holds a list.
size_t ChangeCount(const ProfileChanges& changes) {
  size_t n = 0;
  for (const auto& entity : changes) n += entity.second.size();
  return n;
}

TEST(UpmGraphTest, DuplicatesAndMissingItemsAreLoggedAndSkipped) {
  kova::testing::LogCapture logs;
  UPMTable table;
  table.AddNode(NODE_LSP, Id(1), 1);
  table.AddNode(NODE_LSP, Id(1), 2);
  EXPECT_EQ(1u, logs.CountText("UPMTable::AddNode: Skip duplicate node LSP (id " + IdText(1) + ")"));
  EXPECT_EQ(1u, table.node_count());
  // The first add wins: the node keeps VDb 1 although the second add named VDb 2.
  EXPECT_EQ(1u, table.FindNode(NODE_LSP, Id(1))->get_vdb_id());

  table.DeleteNode(NODE_TN, Id(2));
  EXPECT_TRUE(logs.FindText("UPMTable::DeleteNode: Ignore nonexistent node TN (id " + IdText(2) + ")"));
  table.DeleteProfile(Id(3));
  EXPECT_TRUE(logs.FindText("UPMTable::DeleteProfile: Delete nonexistent profile " + IdText(3)));

  // A second add of a profile keeps the stored one, silently.
  table.AddProfile(Id(4), MakeProfile(4, IPFIX_SWITCH_PROFILE, 10), 1);
  // Cleared here so that the zero below speaks for the second add alone.
  logs.Clear();
  table.AddProfile(Id(4), MakeProfile(4, IPFIX_SWITCH_PROFILE, 99), 1);
  EXPECT_EQ(0u, logs.Count());
  // The cast is unchecked and relies on a node found under NODE_PROFILE being a Profile object.
  auto stored = std::static_pointer_cast<Profile>(table.FindNode(NODE_PROFILE, Id(4)));
  // Precedence 10 stays and 99 is ignored, so a second add cannot be used to change a stored
  // profile.
  EXPECT_EQ(10u, stored->profile().precedence());
  // Profiles are counted as nodes: LSP 1 and profile 4.
  EXPECT_EQ(2u, table.node_count());
}

TEST(UpmGraphTest, ProfileDeletedWithItsRelationsStillImpactsItsEntities) {
  UPMTable table;
  const ProfileMsg profile = MakeProfile(50, IPFIX_SWITCH_PROFILE, 1);
  ProfileChanges changes;
  // Profile 50 reaches LSP 1 directly and LSP 2 through container 10, so the deletion below is
  // tested on both kinds of path.
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1), NodeOp(OPERATION_ADD, NODE_CONTAINER, 10),
                NodeOp(OPERATION_ADD, NODE_LSP, 2)},
               {ProfileOp(OPERATION_ADD, profile)},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 1),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_CONTAINER, 10),
                RelationOp(OPERATION_ADD, NODE_CONTAINER, 10, NODE_LSP, 2)},
               &changes);
  EXPECT_EQ(2u, ChangeCount(changes));
  ASSERT_EQ(Id(50), EffectiveId(table, 1));
  ASSERT_EQ(Id(50), EffectiveId(table, 2));

  changes.clear();
  // The profile and its relations go in one call. The impacted entities have to be collected
  // before anything is removed, because afterwards no path leads from profile 50 to either LSP.
  table.Update({}, {ProfileOp(OPERATION_DELETE, profile)},
               {RelationOp(OPERATION_DELETE, NODE_PROFILE, 50, NODE_LSP, 1),
                RelationOp(OPERATION_DELETE, NODE_PROFILE, 50, NODE_CONTAINER, 10)},
               &changes);
  EXPECT_EQ("none", EffectiveId(table, 1));
  EXPECT_EQ("none", EffectiveId(table, 2));
  // This check must come before the lookup on the next line, as operator[] would insert a missing
  // entity type and alter the size.
  ASSERT_EQ(1u, changes.size());
  ASSERT_EQ(2u, changes[ENTITY_LSP].size());
  for (const auto& change : changes[ENTITY_LSP]) {
    EXPECT_EQ(1u, change.second.old_profiles.size());
    EXPECT_TRUE(change.second.new_profiles.empty());
  }
  // An entity without a profile left has no entry, so the count drops from two LSPs to 0.
  EXPECT_EQ(0u, table.effective_profile_count());
}

TEST(UpmGraphTest, RelationsWaitForTheirNodes) {
  UPMTable table;
  ProfileChanges changes;
  // Group membership and the group's profile arrive before the LSP.
  table.Update({NodeOp(OPERATION_ADD, NODE_CONTAINER, 10)}, {ProfileOp(OPERATION_ADD, MakeProfile(50, IPFIX_SWITCH_PROFILE, 1))},
               {RelationOp(OPERATION_ADD, NODE_CONTAINER, 10, NODE_LSP, 1),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_CONTAINER, 10)},
               &changes);
  // Without a node for LSP 1 there is no entity to report on, so the map does not even get a key
  // for LSP.
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ("none", EffectiveId(table, 1));
  // Adding the node alone is enough: the relations stored earlier complete the path from profile
  // 50 through container 10 to LSP 1.
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1)}, {}, {}, &changes);
  EXPECT_EQ(Id(50), EffectiveId(table, 1));

  // The same for a group whose node comes last: its members get its profile with it.
  changes.clear();
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 2)}, {ProfileOp(OPERATION_ADD, MakeProfile(51, QOS_SWITCH_PROFILE, 1))},
               {RelationOp(OPERATION_ADD, NODE_CONTAINER, 11, NODE_LSP, 2),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 51, NODE_CONTAINER, 11)},
               &changes);
  // The LSP, the profile and both relations are present, but container 11 has no node yet, which
  // is enough to block the path.
  EXPECT_EQ("none", EffectiveId(table, 2, QOS_SWITCH_PROFILE));
  changes.clear();
  table.Update({NodeOp(OPERATION_ADD, NODE_CONTAINER, 11)}, {}, {}, &changes);
  EXPECT_EQ(Id(51), EffectiveId(table, 2, QOS_SWITCH_PROFILE));
  // The container's arrival is reported as one record for LSP 2, its member, and not as a change
  // of the container itself.
  EXPECT_EQ(1u, ChangeCount(changes));

  // Relations naming nodes that never arrive: stored, nothing effective.
  table.Update({}, {}, {RelationOp(OPERATION_ADD, NODE_PROFILE, 77, NODE_LSP, 78)}, &changes);
  // Neither profile 77 nor LSP 78 has a node, so the stored relation must not make the query
  // succeed.
  EXPECT_EQ("none", EffectiveId(table, 78));
}

TEST(UpmGraphTest, GroupOfGroupsReachesOneLevelAndSwitchesLiveUnderContainer) {
  UPMTable table;
  table.AddNode(NODE_CONTAINER, Id(10), 1);
  table.AddNode(NODE_CONTAINER, Id(11), 1);
  table.AddNode(NODE_LSP, Id(1), 1);
  table.AddNode(NODE_LSP, Id(2), 1);
  table.AddProfile(Id(50), MakeProfile(50, IPFIX_SWITCH_PROFILE, 1), 1);
  table.AddRelation(NODE_PROFILE, Id(50), 1, NODE_CONTAINER, Id(10), 1);
  table.AddRelation(NODE_CONTAINER, Id(10), 1, NODE_LSP, Id(1), 1);
  table.AddRelation(NODE_CONTAINER, Id(10), 1, NODE_CONTAINER, Id(11), 1);
  table.AddRelation(NODE_CONTAINER, Id(11), 1, NODE_LSP, Id(2), 1);
  NodeKeyList found;
  // LSP 1 is found through container 10. LSP 2 sits behind a second container, 50 to 10 to 11 to
  // 2, and is left out.
  EXPECT_TRUE(table.FindAssociatedEntity(NODE_PROFILE, Id(50), &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ((NodeKey{NODE_LSP, Id(1)}), found.front());

  // A logical switch's relations are read under CONTAINER.
  table.AddNode(NODE_LS, Id(20), 1);
  // LSP 3 never gets a node, yet it is returned as a child below: children are read from the
  // relations without checking that they exist.
  table.AddRelation(NODE_CONTAINER, Id(20), 1, NODE_LSP, Id(3), 1);
  NodeKeyList children;
  table.FindChildNode(NODE_LS, Id(20), &children);
  ASSERT_EQ(1u, children.size());
  EXPECT_EQ((NodeKey{NODE_LSP, Id(3)}), children.front());
  children.clear();
  // Asking with CONTAINER gives the same child although the node with id 20 was added as LS, so
  // both types lead to the same relations.
  table.FindChildNode(NODE_CONTAINER, Id(20), &children);
  EXPECT_EQ(1u, children.size());
  // No node, no children.
  table.AddRelation(NODE_CONTAINER, Id(21), 1, NODE_LSP, Id(3), 1);
  children.clear();
  // The relation under id 21 is stored, but the parent itself has no node, and that alone makes
  // the result empty.
  table.FindChildNode(NODE_LS, Id(21), &children);
  EXPECT_TRUE(children.empty());
}

TEST(UpmGraphTest, ClearByVdbIdAndClear) {
  UPMTable table;
  ProfileChanges changes;
  // LSP 2 lives on VDb 5 while the container, the profile and LSP 1 are on VDb 1, so clearing VDb
  // 5 must take away one entity and nothing it shared.
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1, 1), NodeOp(OPERATION_ADD, NODE_LSP, 2, 5),
                NodeOp(OPERATION_ADD, NODE_CONTAINER, 10)},
               {ProfileOp(OPERATION_ADD, MakeProfile(50, IPFIX_SWITCH_PROFILE, 1))},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_CONTAINER, 10),
                RelationOp(OPERATION_ADD, NODE_CONTAINER, 10, NODE_LSP, 1, 1, 1),
                RelationOp(OPERATION_ADD, NODE_CONTAINER, 10, NODE_LSP, 2, 1, 5)},
               &changes);
  ASSERT_EQ(2u, table.effective_profile_count());

  changes.clear();
  // No node uses VDb 7, so clearing it must be a silent no-op.
  table.ClearByVdbId(7, &changes);
  EXPECT_TRUE(changes.empty());

  table.ClearByVdbId(5, &changes);
  ASSERT_EQ(1u, ChangeCount(changes));
  const ProfileUpdate& lost = changes[ENTITY_LSP].front().second;
  EXPECT_EQ(Id(2), lost.id);
  EXPECT_EQ(1u, lost.old_profiles.size());
  EXPECT_TRUE(lost.new_profiles.empty());
  EXPECT_FALSE(table.FindNode(NODE_LSP, Id(2)));
  EXPECT_EQ("none", EffectiveId(table, 2));
  // LSP 1 keeps its profile through container 10, which shows that the container and its other
  // membership were left alone.
  EXPECT_EQ(Id(50), EffectiveId(table, 1));

  // Clear takes no change list, unlike ClearByVdbId, so callers get no record of the profiles lost
  // here.
  table.Clear();
  EXPECT_EQ(0u, table.node_count());
  EXPECT_EQ(0u, table.relation_count());
  EXPECT_EQ(0u, table.effective_profile_count());
  EXPECT_EQ("none", EffectiveId(table, 1));
}

}  // namespace

// Effective profiles: precedence (unsigned, smaller wins), levels (direct, logical switch, other
// group), ties to the smaller id whatever the order, change records and the three queries.
#include <algorithm>
#include <functional>
#include <vector>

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
using ostrim::kova::tarkdb::SECURITY_SWITCH_PROFILE;

// The three ids must differ, above all those of the switch and the group, since relations name
// both as CONTAINER and the id is what tells them apart.
constexpr uint64_t kLsp = 1;
constexpr uint64_t kSwitch = 20;
constexpr uint64_t kGroup = 10;

// A graph as operations: the LSP, a logical switch and a container it belongs to, and profiles
// applied to any of the three.
struct Applied {
  // This is also the sort key for the permutations below, so the profile ids within a case have to
  // be distinct for each order to be tried.
  uint64_t profile;
  std::optional<uint32_t> precedence;
  NodeType target;  // NODE_LSP, NODE_LS or NODE_CONTAINER
};

// Sends the whole graph through one Update call, with profiles and relations in the order given by
// the caller. The change records are thrown away, as the callers look at the result through
// queries.
void Build(UPMTable* table, std::vector<Applied> applied) {
  // The switch and the group exist in every case, so what varies is where the profiles are
  // applied.
  NodeOperations nodes{NodeOp(OPERATION_ADD, NODE_LSP, kLsp), NodeOp(OPERATION_ADD, NODE_LS, kSwitch),
                       NodeOp(OPERATION_ADD, NODE_CONTAINER, kGroup)};
  ProfileOperations profiles;
  // Membership in the switch is written with CONTAINER although its node was added as LS. The
  // node's type is what sets the switch level apart from the group level.
  RelationOperations relations{RelationOp(OPERATION_ADD, NODE_CONTAINER, kSwitch, NODE_LSP, kLsp),
                               RelationOp(OPERATION_ADD, NODE_CONTAINER, kGroup, NODE_LSP, kLsp)};
  for (const auto& a : applied) {
    profiles.push_back(ProfileOp(OPERATION_ADD, MakeProfile(a.profile, IPFIX_SWITCH_PROFILE, a.precedence)));
    const uint64_t target = a.target == NODE_LSP ? kLsp : a.target == NODE_LS ? kSwitch : kGroup;
    // A target of NODE_LS becomes a CONTAINER relation to id 20, the same form the membership
    // relations use.
    relations.push_back(RelationOp(OPERATION_ADD, NODE_PROFILE, a.profile,
                                   a.target == NODE_LSP ? NODE_LSP : NODE_CONTAINER, target));
  }
  ProfileChanges changes;
  table->Update(nodes, profiles, relations, &changes);
}

// A failed query reads as "none", so a missing profile shows as a plain text mismatch.
std::string Effective(const UPMTable& table, uint64_t lsp = kLsp, ProfileType type = IPFIX_SWITCH_PROFILE) {
  ProfileMsg out;
  if (!table.QueryEffectiveProfile(ENTITY_LSP, Id(lsp), type, &out)) return "none";
  return IdText(out.id().low());
}

// Level is decided before precedence: 4000000000 applied directly beats 0 on a group. Within a
// level the number decides, compared unsigned: 2147483648 read as a signed 32-bit value would be
// negative and would wrongly beat 1. A missing number counts as 0, so 71 beats 70 with its 1.
TEST(UpmEffectiveProfileTest, PrecedenceLevelsAndTies) {
  const struct {
    const char* name;
    std::vector<Applied> applied;
    uint64_t expected;
  } cases[] = {
      {"smaller number wins", {{50, 10, NODE_LSP}, {51, 5, NODE_LSP}}, 51},
      {"unsigned comparison", {{50, 2147483648u, NODE_LSP}, {51, 1, NODE_LSP}}, 51},
      {"direct beats switch", {{50, 100, NODE_LSP}, {51, 1, NODE_LS}}, 50},
      {"switch beats group", {{50, 100, NODE_LS}, {51, 1, NODE_CONTAINER}}, 50},
      {"direct beats group", {{50, 4000000000u, NODE_LSP}, {51, 0, NODE_CONTAINER}}, 50},
      {"group alone", {{51, 7, NODE_CONTAINER}}, 51},
      {"tie goes to the smaller id", {{53, 5, NODE_LSP}, {52, 5, NODE_LSP}, {54, 5, NODE_LSP}}, 52},
      {"tie on a switch", {{61, 5, NODE_LS}, {60, 5, NODE_LS}}, 60},
      {"no number reads as 0", {{70, 1, NODE_LSP}, {71, std::nullopt, NODE_LSP}}, 71},
      {"two without number", {{73, std::nullopt, NODE_LSP}, {72, std::nullopt, NODE_LSP}}, 72},
  };
  for (const auto& c : cases) {
    // Every insertion order gives the same answer.
    std::vector<Applied> order = c.applied;
    // next_permutation only moves forward from the current arrangement and stops after the last
    // one, so starting from the sorted order is what makes the loop complete. The three-way tie
    // runs 6 times, a pair twice.
    std::sort(order.begin(), order.end(), [](const Applied& a, const Applied& b) { return a.profile < b.profile; });
    do {
      // A new table for each order, so that a winner left from an earlier round cannot hide a
      // dependence on order.
      UPMTable table;
      Build(&table, order);
      EXPECT_EQ(IdText(c.expected), Effective(table)) << c.name;
    } while (std::next_permutation(order.begin(), order.end(),
                                   [](const Applied& a, const Applied& b) { return a.profile < b.profile; }));
  }
}

// Narrows the profile from LSP 1 and 2 to LSP 1. LSP 2 must be reported as having lost it, while
// LSP 1 gets the new body without a change record.
TEST(UpmEffectiveProfileTest, AppliedToOnlyChangeReportsNoChangeForEntitiesThatKeepIt) {
  UPMTable table;
  ProfileMsg profile = MakeProfile(50, IPFIX_SWITCH_PROFILE, 3, {}, {1, 2});
  ProfileChanges changes;
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1), NodeOp(OPERATION_ADD, NODE_LSP, 2)},
               {ProfileOp(OPERATION_ADD, profile)},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 1),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 2)},
               &changes);
  ASSERT_EQ(2u, changes[ENTITY_LSP].size());
  // A change pairs the list of types that changed with the update that carries the entity's old
  // and new profiles.
  for (const auto& change : changes[ENTITY_LSP]) {
    EXPECT_TRUE(change.second.old_profiles.empty());
    ASSERT_EQ(1u, change.second.new_profiles.size());
    // Change records leave out applied-to, while the query at the end of this test returns it.
    EXPECT_FALSE(change.second.new_profiles.front().has_applied_to());
    EXPECT_EQ(ProfileTypeList{IPFIX_SWITCH_PROFILE}, change.first);
  }

  // Capture starts after the first update, so the lines checked below come from the narrowing
  // alone.
  kova::testing::LogCapture logs;
  kova::testing::ScopedLogLevel level(kova::upm::library_log_level, 6);
  ProfileMsg narrowed = MakeProfile(50, IPFIX_SWITCH_PROFILE, 3, {}, {1});
  changes.clear();
  // The new body and the removed relation go in one call, just as one profile change decodes to
  // both.
  table.Update({}, {ProfileOp(OPERATION_UPDATE, narrowed)},
               {RelationOp(OPERATION_DELETE, NODE_PROFILE, 50, NODE_LSP, 2)}, &changes);
  ASSERT_EQ(1u, changes[ENTITY_LSP].size());
  const ProfileUpdate& lost = changes[ENTITY_LSP].front().second;
  EXPECT_EQ(Id(2), lost.id);
  EXPECT_EQ(1u, lost.old_profiles.size());
  EXPECT_TRUE(lost.new_profiles.empty());
  // This line proves that LSP 1 was evaluated and found unchanged, not merely skipped.
  EXPECT_TRUE(logs.FindText("UPMTable::UpdateEffectiveProfile: No profile change for LSP (id " + IdText(1) + ")"));
  EXPECT_TRUE(logs.FindText("UPMTable::UpdateEffectiveProfile: IPFIX_SWITCH_PROFILE profile change for LSP (id " +
                            IdText(2) + "): New none, Old " + IdText(50)));
  EXPECT_TRUE(logs.FindText("UPMTable::UpdateEffectiveProfile: Remove entity LSP (id " + IdText(2) +
                            ") in effective_profile_table"));
  ProfileMsg out;
  EXPECT_FALSE(table.QueryEffectiveProfile(ENTITY_LSP, Id(2), IPFIX_SWITCH_PROFILE, &out));
  // The list starts with an unrelated profile, so finding it empty shows that a failed query
  // clears its output.
  std::list<ProfileMsg> all{MakeProfile(9, QOS_SWITCH_PROFILE, 1)};
  EXPECT_FALSE(table.QueryEffectiveProfile(ENTITY_LSP, Id(2), &all));
  EXPECT_TRUE(all.empty());
  // The one that keeps it still holds the copy with its applied-to as stored.
  ASSERT_TRUE(table.QueryEffectiveProfile(ENTITY_LSP, Id(1), IPFIX_SWITCH_PROFILE, &out));
  // One port, not two: the stored copy was replaced by the narrowed profile even though no change
  // was reported for LSP 1.
  EXPECT_EQ(1, out.applied_to().logical_switch_ports_size());
}

TEST(UpmEffectiveProfileTest, ChangeRecordsListEveryProfileOfTheEntity) {
  UPMTable table;
  ProfileChanges changes;
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1)},
               {ProfileOp(OPERATION_ADD, MakeProfile(50, IPFIX_SWITCH_PROFILE, 1, {}, {1})),
                ProfileOp(OPERATION_ADD, MakeProfile(60, QOS_SWITCH_PROFILE, 1, {}, {1}))},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 1),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 60, NODE_LSP, 1)},
               &changes);
  changes.clear();
  kova::testing::LogCapture logs;
  // A better QoS profile arrives: the record lists both types before and after.
  table.Update({}, {ProfileOp(OPERATION_ADD, MakeProfile(61, QOS_SWITCH_PROFILE, 0, {}, {1}))},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 61, NODE_LSP, 1)}, &changes);
  ASSERT_EQ(1u, changes[ENTITY_LSP].size());
  const auto& change = changes[ENTITY_LSP].front();
  // The type list names just what changed, while the update beside it holds the full picture: 50
  // and 60 before, 50 and 61 after.
  EXPECT_EQ(ProfileTypeList{QOS_SWITCH_PROFILE}, change.first);
  ASSERT_EQ(2u, change.second.old_profiles.size());
  ASSERT_EQ(2u, change.second.new_profiles.size());
  for (const auto& p : change.second.new_profiles) EXPECT_FALSE(p.has_applied_to());
  // Profile 61 with precedence 0 replaces 60 with precedence 1, and the line names both ids.
  EXPECT_TRUE(logs.FindText("QOS_SWITCH_PROFILE profile change for LSP (id " + IdText(1) + "): New " + IdText(61) +
                            ", Old " + IdText(60)));
}

TEST(UpmEffectiveProfileTest, Queries) {
  UPMTable table;
  ProfileChanges changes;
  // LSP 1 holds both types, LSP 2 and TN 3 hold IPFIX only. The queries below rely on these
  // differences.
  table.Update({NodeOp(OPERATION_ADD, NODE_LSP, 1), NodeOp(OPERATION_ADD, NODE_LSP, 2),
                NodeOp(OPERATION_ADD, NODE_TN, 3)},
               {ProfileOp(OPERATION_ADD, MakeProfile(50, IPFIX_SWITCH_PROFILE, 1, {}, {1, 2}, {3})),
                ProfileOp(OPERATION_ADD, MakeProfile(60, QOS_SWITCH_PROFILE, 1, {}, {1}))},
               {RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 1),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_LSP, 2),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 50, NODE_TN, 3),
                RelationOp(OPERATION_ADD, NODE_PROFILE, 60, NODE_LSP, 1)},
               &changes);
  ProfileMsg one;
  ASSERT_TRUE(table.QueryEffectiveProfile(ENTITY_LSP, Id(1), IPFIX_SWITCH_PROFILE, &one));
  EXPECT_EQ(2, one.applied_to().logical_switch_ports_size());  // a copy with applied-to
  // Id 1 belongs to an LSP, so asking for it as a TN fails: the entity type is part of the key.
  EXPECT_FALSE(table.QueryEffectiveProfile(ENTITY_TN, Id(1), IPFIX_SWITCH_PROFILE, &one));

  std::list<ProfileMsg> all;
  ASSERT_TRUE(table.QueryEffectiveProfile(ENTITY_LSP, Id(1), &all));
  EXPECT_EQ(2u, all.size());

  std::list<ProfileUpdate> holders;
  // This form lists the holders of one type. It reuses ProfileUpdate, with the profile in the new
  // list and the old list empty.
  ASSERT_TRUE(table.QueryEffectiveProfile(ENTITY_LSP, IPFIX_SWITCH_PROFILE, &holders));
  std::vector<std::string> ids;
  for (const auto& h : holders) {
    EXPECT_TRUE(h.old_profiles.empty());
    ASSERT_EQ(1u, h.new_profiles.size());
    EXPECT_EQ(IPFIX_SWITCH_PROFILE, h.new_profiles.front().type());
    ids.push_back(h.id);
  }
  // Sorted because the test does not rely on the order in which holders are returned.
  std::sort(ids.begin(), ids.end());
  // TN 3 holds profile 50 too and must not appear, since the query asked for LSP. The extra
  // parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ((std::vector<std::string>{Id(1), Id(2)}), ids);
  // The list still holds two entries from the query before, so a size of 1 shows that it is
  // replaced and not appended to.
  ASSERT_TRUE(table.QueryEffectiveProfile(ENTITY_LSP, QOS_SWITCH_PROFILE, &holders));
  EXPECT_EQ(1u, holders.size());
  EXPECT_FALSE(table.QueryEffectiveProfile(ENTITY_LSP, SECURITY_SWITCH_PROFILE, &holders));
  EXPECT_TRUE(holders.empty());
  EXPECT_FALSE(table.QueryEffectiveProfile(ENTITY_VM, IPFIX_SWITCH_PROFILE, &holders));
}

}  // namespace

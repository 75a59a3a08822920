// Dispatch: a full sync calls every observer, a delta only those with something of their
// entity type and profile types; each update keeps only the wanted types.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "testing/upm/recording_observer.h"
#include "testing/upm/update_builders.h"
#include "upm/upm_service_impl.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

// Three observers with overlapping interests: two on LSP, which differ in QoS, and one on LRP.
// Each test starts with these registered and an empty graph.
class UpmDispatchTest : public ::testing::Test {
 protected:
  UpmDispatchTest() : svc_(recorder_.Callback()) {
    lsp_ipfix_ = svc_.AddProfileMonitor(ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE});
    // QoS is listed twice, yet the tests below expect one record per dispatch for this observer
    // and no profile repeated in its lists.
    lsp_both_ = svc_.AddProfileMonitor(ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE,
                                                    tdb::QOS_SWITCH_PROFILE});
    lrp_ipfix_ = svc_.AddProfileMonitor(ENTITY_LRP, {tdb::IPFIX_SWITCH_PROFILE});
  }

  // The recorder must be declared before the service: members are constructed in declaration
  // order, and the service takes its callback from the recorder. It is also destroyed after the
  // service.
  RecordingObserver recorder_;
  UPMServiceImpl svc_;
  uint32_t lsp_ipfix_ = 0, lsp_both_ = 0, lrp_ipfix_ = 0;
};

// Ids count up from 0 in registration order. IsMonitored answers for the observers taken together:
// QoS is wanted by the second one alone and LRP by the third alone.
TEST_F(UpmDispatchTest, ObserverIdsAndUnions) {
  EXPECT_EQ(0u, lsp_ipfix_);
  EXPECT_EQ(1u, lsp_both_);
  EXPECT_EQ(2u, lrp_ipfix_);
  EXPECT_TRUE(svc_.IsMonitored(ENTITY_LRP));
  EXPECT_FALSE(svc_.IsMonitored(ENTITY_TN));
  EXPECT_TRUE(svc_.IsMonitored(tdb::QOS_SWITCH_PROFILE));
  EXPECT_FALSE(svc_.IsMonitored(tdb::SECURITY_SWITCH_PROFILE));
}

TEST_F(UpmDispatchTest, FullSyncWithNothingDecodableCallsEveryObserverOnce) {
  MonitorUpdateMsg garbage = MakeUpdate(static_cast<tdb::ObjectType>(77), "x", 7);
  svc_.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{garbage}, true);
  const auto records = recorder_.Records();
  ASSERT_EQ(3u, records.size());
  // Three records with three different ids prove that no observer was called twice and none was
  // left out.
  std::set<uint32_t> seen;
  for (const auto& r : records) {
    EXPECT_TRUE(r.full_sync);
    EXPECT_TRUE(r.updates.empty());
    seen.insert(r.observer);
  }
  EXPECT_EQ((std::set<uint32_t>{0, 1, 2}), seen);

  // A delta with nothing to report calls nobody.
  recorder_.Reset();
  svc_.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{garbage}, false);
  EXPECT_TRUE(recorder_.Records().empty());
}

// Starts from a full sync with IPFIX profile 50 on LSP 1 and an LRP without a profile, then adds
// QoS profile 60 and removes 50 again as deltas.
TEST_F(UpmDispatchTest, DeltasReachOnlyInterestedObserversWithTheirTypes) {
  const ProfileMsg ipfix = MakeProfile(50, tdb::IPFIX_SWITCH_PROFILE, 1, {}, {1});
  const ProfileMsg qos = MakeProfile(60, tdb::QOS_SWITCH_PROFILE, 1, {}, {1});
  svc_.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd),
                                                        PortUpdate(tdb::LogRouterPortConfig, 4, kAdd),
                                                        ProfileObjectUpdate(ipfix, kAdd)},
                         true);
  // Drops the records of the full sync, so the counts below belong to the delta.
  recorder_.Reset();

  // Only QoS changes on the LSP: the IPFIX-only LSP observer and the LRP observer hear nothing.
  svc_.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{ProfileObjectUpdate(qos, kAdd)}, false);
  auto records = recorder_.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(lsp_both_, records[0].observer);
  EXPECT_FALSE(records[0].full_sync);
  ASSERT_EQ(1u, records[0].updates.size());
  const ProfileUpdate& update = records[0].updates.front();
  EXPECT_EQ(ENTITY_LSP, update.entity_type);
  EXPECT_EQ(Id(1), update.id);
  // The lists hold the entity's profiles of the wanted types, not just the changed one: 50 before,
  // 50 and 60 after.
  EXPECT_EQ(1u, update.old_profiles.size());
  EXPECT_EQ(2u, update.new_profiles.size());

  // The IPFIX profile goes: both LSP observers hear it, the IPFIX-only one without the QoS
  // profile in its lists.
  recorder_.Reset();
  svc_.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{ProfileObjectUpdate(ipfix, kDelete, &ipfix)}, false);
  auto only = recorder_.RecordsOf(lsp_ipfix_);
  ASSERT_EQ(1u, only.size());
  ASSERT_EQ(1u, only[0].updates.size());
  // LSP 1 held both 50 and 60 at this point, so a single old profile shows that the record was
  // filtered for this observer.
  ASSERT_EQ(1u, only[0].updates.front().old_profiles.size());
  EXPECT_EQ(tdb::IPFIX_SWITCH_PROFILE, only[0].updates.front().old_profiles.front().type());
  EXPECT_TRUE(only[0].updates.front().new_profiles.empty());
  auto both = recorder_.RecordsOf(lsp_both_);
  ASSERT_EQ(1u, both.size());
  // The same change seen with both types wanted: 50 and 60 before, 60 after.
  EXPECT_EQ(2u, both[0].updates.front().old_profiles.size());
  EXPECT_EQ(1u, both[0].updates.front().new_profiles.size());
  EXPECT_TRUE(recorder_.RecordsOf(lrp_ipfix_).empty());
}

TEST_F(UpmDispatchTest, VdbDeleteReportsLostProfilesAsDelta) {
  // The profile arrives on VDb 1 and names LSP 2, which arrives on VDb 4, so the effective profile
  // joins objects from two VDbs.
  const ProfileMsg ipfix = MakeProfile(50, tdb::IPFIX_SWITCH_PROFILE, 1, {}, {1, 2});
  std::map<uint32_t, UPMServiceImpl::MonitorUpdates> updates;
  updates[1] = {ProfileObjectUpdate(ipfix, kAdd), PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd)};
  updates[4] = {PortUpdate(tdb::LogSwitchPortConfig, 2, kAdd)};
  svc_.OnTarkdbMsgUpdate(updates, true);
  recorder_.Reset();
  svc_.OnVdbIdDelete(4);
  auto records = recorder_.RecordsOf(lsp_ipfix_);
  ASSERT_EQ(1u, records.size());
  EXPECT_FALSE(records[0].full_sync);
  ASSERT_EQ(1u, records[0].updates.size());
  // LSP 2 is gone with its VDb, but its loss is still reported, with an empty new list.
  EXPECT_EQ(Id(2), records[0].updates.front().id);
  EXPECT_TRUE(records[0].updates.front().new_profiles.empty());
  ProfileMsg out;
  // LSP 1 and the profile live on VDb 1 and must survive the deletion of VDb 4.
  EXPECT_TRUE(svc_.QueryEffectiveProfile(ENTITY_LSP, Id(1), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_FALSE(svc_.QueryEffectiveProfile(ENTITY_LSP, Id(2), tdb::IPFIX_SWITCH_PROFILE, &out));
}

}  // namespace

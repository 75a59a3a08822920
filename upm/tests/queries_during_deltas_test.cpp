// Queries from four threads while deltas re-point profiles: every answer is a whole profile of
// the asked type (the table lock keeps readers off half-made entries).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/upm/update_builders.h"
#include "testing/wait_until.h"
#include "upm/upm_service_impl.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

TEST(UpmQueriesDuringDeltasTest, QueriesSeeWholeProfiles) {
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  svc.AddProfileMonitor(ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE});
  constexpr uint64_t kPorts = 50;
  UPMServiceImpl::MonitorUpdates full;
  std::vector<uint64_t> ports;
  for (uint64_t p = 1; p <= kPorts; ++p) {
    full.push_back(PortUpdate(tdb::LogSwitchPortConfig, p, kAdd));
    // Port p joins group 100 + p % 2: port 2 lands in group 100, port 1 in 101. Moving the profile
    // from one group to the other therefore swaps which half of the ports holds it.
    full.push_back(EntityGroupUpdate(p, 1, {100 + p % 2}, kAdd));
    ports.push_back(p);
  }
  full.push_back(ContainerUpdate(100, 1, kAdd));
  full.push_back(ContainerUpdate(101, 1, kAdd));
  full.push_back(ProfileObjectUpdate(MakeProfile(500, tdb::IPFIX_SWITCH_PROFILE, 5, {100}), kAdd));
  svc.OnTarkdbMsgUpdate(full, true);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::atomic<long>> counts(4);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes and goes out of scope while the
    // threads run. The rest is shared by reference and stays alive until the join below.
    readers.emplace_back([&, t] {
      uint64_t port = 1 + t;
      while (!stop.load()) {
        ProfileMsg one;
        // A false answer is no error, since the port's group may lack the profile at that moment.
        // Only a true answer with a foreign type or without an id counts as bad.
        if (svc.QueryEffectiveProfile(ENTITY_LSP, Id(port), tdb::IPFIX_SWITCH_PROFILE, &one) &&
            (one.type() != tdb::IPFIX_SWITCH_PROFILE || !one.has_id())) {
          ++bad;
        }
        std::list<ProfileUpdate> holders;
        svc.QueryEffectiveProfile(ENTITY_LSP, tdb::IPFIX_SWITCH_PROFILE, &holders);
        for (const auto& h : holders) {
          if (h.new_profiles.size() != 1 || h.new_profiles.front().type() != tdb::IPFIX_SWITCH_PROFILE) ++bad;
        }
        // Walks ports 1 to 50 and wraps around: 50 % 50 + 1 gives 1.
        port = port % kPorts + 1;
        ++counts[t];
      }
    });
  }
  // Deltas: the profile moves between the two groups, a second profile comes and goes.
  const ProfileMsg a = MakeProfile(500, tdb::IPFIX_SWITCH_PROFILE, 5, {100});
  const ProfileMsg b = MakeProfile(500, tdb::IPFIX_SWITCH_PROFILE, 5, {101});
  const ProfileMsg qos = MakeProfile(600, tdb::QOS_SWITCH_PROFILE, 1, {}, ports);
  for (int i = 0; i < 200; ++i) {
    const bool even = i % 2 == 0;
    // The last argument is the version the previous round left in place: round 0 replaces a by b,
    // round 1 replaces b by a.
    svc.OnTarkdbMsgUpdate(UPMServiceImpl::MonitorUpdates{ProfileObjectUpdate(even ? b : a, kAdd, even ? &a : &b),
                                                         ProfileObjectUpdate(qos, even ? kAdd : kDelete, &qos)},
                           false);
  }
  // The 200 deltas may be over before a slow thread has run even once, so the readers are stopped
  // only after each counter has left zero.
  EXPECT_TRUE(kova::testing::WaitUntil([&] {
    for (auto& c : counts) {
      if (c.load() == 0) return false;
    }
    return true;
  }));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, bad.load());
  // The last delta (odd) put the profile back on group 100 and removed the QoS profile.
  ProfileMsg out;
  EXPECT_TRUE(svc.QueryEffectiveProfile(ENTITY_LSP, Id(2), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_FALSE(svc.QueryEffectiveProfile(ENTITY_LSP, Id(1), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_FALSE(svc.QueryEffectiveProfile(ENTITY_LSP, Id(2), tdb::QOS_SWITCH_PROFILE, &out));
}

}  // namespace

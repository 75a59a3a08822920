// The service under concurrent use: Stop on one thread while barriers dispatch on the client's
// delivery thread, and queries from four threads while deltas are applied.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "snutil/sn_util.h"
#include "testing/snutil/local_smartnic.h"
#include "testing/temp_dir_core.h"
#include "testing/upm/fake_tarkdb_client.h"
#include "testing/upm/update_builders.h"
#include "upm/log.h"
#include "upm/snic_impl.h"
#include "upm/upm_service.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

// The fixture keeps a shared_ptr to the client because a service built from a caller's client
// holds only a weak reference to it. Members are destroyed in reverse order, so service_ goes
// before client_.
class UpmServiceThreadsTest : public ::testing::Test {
 protected:
  UpmServiceThreadsTest() {
    library_log_level = kova::log_level::kError;  // keep the threads busy with the service
    kova::testing::LearnLocalSmartNic();
    client_ = boost::make_shared<FakeTarkDbClient>(true);
    service_.reset(new UPMService(boost::static_pointer_cast<kova::tarkdb::TarkDbClientInterface>(client_)));
  }
  // The log level is shared by the whole process, so it is set back to kInfo here for the tests
  // that run after this one.
  ~UpmServiceThreadsTest() override { library_log_level = kova::log_level::kInfo; }

  boost::shared_ptr<FakeTarkDbClient> client_;
  std::unique_ptr<UPMService> service_;
};

TEST_F(UpmServiceThreadsTest, StopWhileBarriersDispatch) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(service_->AddProfileMonitor([&](const std::list<ProfileUpdate>&, bool) { ++calls; }, ENTITY_TN,
                                          {tdb::IPFIX_SWITCH_PROFILE}, 1));
  ASSERT_TRUE(service_->Start());
  // The last list makes nodes 1 and 2 targets of the profile, so the node changes posted below
  // touch something a profile applies to.
  client_->FireUpdates(1, {ProfileObjectUpdate(MakeProfile(1, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {1, 2}), kAdd)});
  // The pattern repeats every four steps: i = 0 adds node 1, 1 adds node 2, 2 deletes node 1 and 3
  // deletes node 2.
  for (int i = 0; i < 200; ++i) {
    const uint64_t node = 1 + i % 2;
    client_->PostUpdates(1, {PortUpdate(tdb::TransportNodeConfig, node, i % 4 < 2 ? kAdd : kDelete)});
  }
  std::thread stopper([this] { service_->Stop(); });
  stopper.join();
  ASSERT_TRUE(client_->Drain());
  EXPECT_EQ(2, service_->impl()->state());
  EXPECT_EQ(0u, service_->impl()->observer_count());
  // The count is read only after Drain, so that updates posted before Stop cannot raise it between
  // this read and the final comparison.
  const int after_stop = calls.load();
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 1, kDelete)});
  EXPECT_EQ(after_stop, calls.load());
}

TEST_F(UpmServiceThreadsTest, QueriesFromFourThreadsDuringDeltas) {
  ASSERT_TRUE(service_->AddProfileMonitor([](const std::list<ProfileUpdate>&, bool) {}, ENTITY_TN,
                                          {tdb::IPFIX_SWITCH_PROFILE}, 1));
  ASSERT_TRUE(service_->Start());
  std::vector<MonitorUpdateMsg> nodes;
  std::vector<uint64_t> ids;
  for (uint64_t n = 1; n <= 50; ++n) {
    nodes.push_back(PortUpdate(tdb::TransportNodeConfig, n, kAdd));
    ids.push_back(n);
  }
  nodes.push_back(ProfileObjectUpdate(MakeProfile(100, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, ids), kAdd));
  client_->FireUpdates(1, nodes);

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes and ends while the threads still
    // run. The rest is captured by reference and outlives the joins below.
    readers.emplace_back([&, t] {
      while (!stop) {
        ProfileMsg one;
        std::list<ProfileMsg> all;
        std::list<ProfileUpdate> every;
        // The bool result is added as 0 or 1, so answered counts only the single-profile queries
        // that succeeded. Thread t asks for node 1 + t here and for node 2 + t below.
        answered += service_->QueryEffectiveProfile(ENTITY_TN, Id(1 + t), tdb::IPFIX_SWITCH_PROFILE, &one);
        service_->QueryEffectiveProfile(ENTITY_TN, Id(2 + t), &all);
        service_->QueryEffectiveProfile(ENTITY_TN, tdb::IPFIX_SWITCH_PROFILE, &every);
      }
    });
  }
  ProfileMsg previous = MakeProfile(100, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, ids);
  for (int i = 0; i < 100; ++i) {
    // Even steps target nodes 1 to 25 and odd steps nodes 26 to 50.
    std::vector<uint64_t> half(ids.begin() + (i % 2) * 25, ids.begin() + (i % 2) * 25 + 25);
    ProfileMsg now = MakeProfile(100, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, half);
    // The decoder works out changes against the previous object, so previous must be exactly the
    // profile sent last. Step 0 removes nodes 26 to 50; step 1 removes 1 to 25 and adds 26 to 50.
    client_->FireUpdates(1, {ProfileObjectUpdate(now, kAdd, &previous)});
    previous = now;
  }
  stop = true;
  for (auto& r : readers) r.join();
  std::list<ProfileUpdate> every;
  EXPECT_TRUE(service_->QueryEffectiveProfile(ENTITY_TN, tdb::IPFIX_SWITCH_PROFILE, &every));
  // The last step, i = 99, is odd and leaves the profile on nodes 26 to 50, which makes 25
  // entries.
  EXPECT_EQ(25u, every.size());
  EXPECT_GT(answered.load(), 0);
}

}  // namespace

// The service on a real database client against the fake database server: the owned client's
// construction and start, the monitor streams of VDb 1 and of an offloaded database, and a
// reconnection.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "runtime/asio_kova_provider.h"
#include "snutil/sn_util.h"
#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"
#include "testing/log_capture.h"
#include "testing/snutil/local_smartnic.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir_core.h"
#include "testing/upm/backing_builders.h"
#include "testing/upm/update_builders.h"
#include "testing/wait_until.h"
#include "upm/log.h"
#include "upm/snic_impl.h"
#include "upm/upm_service.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::WaitUntil;

// Builds one stream message. The barrier closes a batch: the tests get their observer callbacks
// only after a response that carries one.
tdb::MonitorResponseMsg Response(const std::vector<tdb::MonitorUpdateMsg>& updates, bool barrier) {
  tdb::MonitorResponseMsg response;
  for (const auto& update : updates) *response.add_updates() = update;
  if (barrier) response.mutable_barrier()->set_barrier(true);
  return response;
}

std::vector<std::pair<int, bool>> Flatten(const google::protobuf::RepeatedPtrField<tdb::MonitorStatementMsg>& list) {
  // The client sends a VDb's statements in an order of its own.
  std::vector<std::pair<int, bool>> out;
  for (const auto& s : list) out.emplace_back(static_cast<int>(s.statement().object_type()), s.flag());
  std::sort(out.begin(), out.end());
  return out;
}

struct Observed {
  bool full_sync;
  std::list<ProfileUpdate> updates;
};

class UpmServiceE2eTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so dir_ has to stay declared before
  // uri_, whose text is built from its path.
  UpmServiceE2eTest()
      : upm_level_(library_log_level, kova::log_level::kTrace),
        uri_("unix://" + dir_.path() + "/tarkdb.sock"),
        provider_(new kova::AsioKovaProvider(kova::AsioKovaProvider::Options{false, false, nullptr},
                                             boost::property_tree::ptree(), "upm-test")) {
    kova::testing::LearnLocalSmartNic();
    provider_->RunAsync(2);
    server_.reset(new kova::testing::FakeTarkDbServer(uri_));
    server_->Start();
  }
  ~UpmServiceE2eTest() override {
    // The order matters. The service goes first while the provider still runs, then the provider's
    // work is stopped, and the server goes last. Left to the default order, mutex_ and observed_
    // would be destroyed before service_, whose callback uses them.
    service_.reset();
    provider_->StopAndWait(true);
    provider_.reset();
    server_.reset();
  }
  ObserverCallback Callback() {
    // Updates arrive through the running provider while the test body polls, so both sides take
    // the mutex before touching observed_.
    return [this](const std::list<ProfileUpdate>& updates, bool full_sync) {
      std::lock_guard<std::mutex> lock(mutex_);
      observed_.push_back({full_sync, updates});
    };
  }
  size_t ObservedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return observed_.size();
  }
  // Returns a copy made under the lock, because a reference could dangle once a later callback
  // makes the vector grow. An index that is not there yet throws, so wait for ObservedCount first.
  Observed ObservedAt(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return observed_.at(i);
  }
  size_t MonitorCallsOf(uint32_t vdb) const {
    size_t n = 0;
    for (const auto& call : server_->monitor_calls()) n += call.request.vdb_id() == vdb;
    return n;
  }
  // Gives the last request in the server's list for this VDb, or an empty message if there is
  // none. Callers therefore check MonitorCallsOf first.
  tdb::MonitorRequestMsg LastMonitorRequest(uint32_t vdb) const {
    tdb::MonitorRequestMsg last;
    for (const auto& call : server_->monitor_calls()) {
      if (call.request.vdb_id() == vdb) last = call.request;
    }
    return last;
  }
  UPMService::SnicImpl& impl() { return static_cast<UPMService::SnicImpl&>(*service_->impl()); }

  LogCapture capture_;
  ScopedLogLevel upm_level_;
  kova::testing::TempDir dir_;
  std::string uri_;
  std::unique_ptr<kova::AsioKovaProvider> provider_;
  std::unique_ptr<kova::testing::FakeTarkDbServer> server_;
  std::unique_ptr<UPMService> service_;
  std::mutex mutex_;
  std::vector<Observed> observed_;
};

TEST_F(UpmServiceE2eTest, OwnedClientFollowsTheMainDatabaseAcrossAReconnect) {
  service_.reset(new UPMService("upm-test", *provider_, uri_));
  EXPECT_TRUE(capture_.FindText("UPMService: Initiate new tarkdb client upm-test"));
  // Observers have to be added before Start, since the statements sent to the database follow from
  // the entity types they ask for.
  ASSERT_TRUE(service_->AddProfileMonitor(Callback(), ENTITY_TN, {tdb::IPFIX_SWITCH_PROFILE}, 1));
  ASSERT_TRUE(service_->Start());

  // The first Monitor request of VDb 1 carries the main statements.
  ASSERT_TRUE(WaitUntil([&] { return MonitorCallsOf(1) >= 1 && impl().channel_up(); }));
  // Flatten sorts its pairs, so expected lists are written in ascending order of object type.
  const std::vector<std::pair<int, bool>> main = {{5, true}, {31, true}, {105, true}, {130, true}};
  EXPECT_EQ(main, Flatten(LastMonitorRequest(1).statements()));

  ASSERT_TRUE(server_->SendMonitor(
      1, Response({PortUpdate(tdb::TransportNodeConfig, 1, kAdd),
                   ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {1}), kAdd)},
                  true)));
  ASSERT_TRUE(WaitUntil([&] { return ObservedCount() == 1; }));
  Observed first = ObservedAt(0);
  EXPECT_TRUE(first.full_sync);
  ASSERT_EQ(1u, first.updates.size());
  EXPECT_EQ(ENTITY_TN, first.updates.front().entity_type);
  EXPECT_EQ(Id(1), first.updates.front().id);
  ASSERT_EQ(1u, first.updates.front().new_profiles.size());
  EXPECT_EQ(Id(10), first.updates.front().new_profiles.front().id().SerializeAsString());

  // A change and a barrier: a delta.
  ASSERT_TRUE(server_->SendMonitor(
      1, Response({PortUpdate(tdb::TransportNodeConfig, 2, kAdd),
                   ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {1, 2}), kAdd)},
                  true)));
  ASSERT_TRUE(WaitUntil([&] { return ObservedCount() == 2; }));
  EXPECT_FALSE(ObservedAt(1).full_sync);
  // Node 1 held the profile before and still does, so only node 2 is reported.
  ASSERT_EQ(1u, ObservedAt(1).updates.size());
  EXPECT_EQ(Id(2), ObservedAt(1).updates.front().id);

  // The server goes and comes back: channel down, up, and a new full sync rebuilds the graph.
  server_->Stop();
  // Waits until the loss is noticed before restarting. Otherwise the channel_up check further down
  // could be met by the old connection.
  ASSERT_TRUE(WaitUntil([&] { return !impl().channel_up(); }));
  // Counted while the server is down, so a higher number later proves that a new request arrived
  // after the restart.
  const size_t calls = MonitorCallsOf(1);
  server_->Start();
  // The client decides itself when to try again, hence the longer limit.
  ASSERT_TRUE(WaitUntil([&] { return MonitorCallsOf(1) > calls && impl().channel_up(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(server_->SendMonitor(
      1, Response({PortUpdate(tdb::TransportNodeConfig, 2, kAdd),
                   ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {2}), kAdd)},
                  true)));
  ASSERT_TRUE(WaitUntil([&] { return ObservedCount() == 3; }));
  EXPECT_TRUE(ObservedAt(2).full_sync);
  ProfileMsg out;
  // The new full sync names node 2 alone, so nothing of node 1 may survive from before the
  // reconnect.
  EXPECT_FALSE(service_->QueryEffectiveProfile(ENTITY_TN, Id(1), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_TRUE(service_->QueryEffectiveProfile(ENTITY_TN, Id(2), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl Tarkdb channel status turns to DOWN"));
}

TEST_F(UpmServiceE2eTest, OffloadedDatabaseCompletesTheFirstFullSync) {
  // This client belongs to the test, not to the service. The test therefore starts it itself, and
  // does so after the service has set its statements.
  auto client = boost::make_shared<kova::tarkdb::TarkDbClient>("upm-borrowed", kova::net::Endpoint(uri_), *provider_,
                                                               nullptr, true, true, false);
  service_.reset(new UPMService(boost::static_pointer_cast<kova::tarkdb::TarkDbClientInterface>(client)));
  ASSERT_TRUE(service_->AddProfileMonitor(Callback(), ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE}, 1));
  ASSERT_TRUE(service_->Start());
  client->StartAsync();
  ASSERT_TRUE(WaitUntil([&] { return MonitorCallsOf(1) >= 1 && impl().channel_up(); }));
  // For a port observer the main list holds 219 but neither 2 nor 130. Those two are asked for on
  // the stream of the offloaded database.
  const std::vector<std::pair<int, bool>> main = {{31, true}, {105, true}, {219, false}};
  EXPECT_EQ(main, Flatten(LastMonitorRequest(1).statements()));

  ASSERT_TRUE(server_->SendMonitor(
      1, Response({BackingUpdate("hs3", SmartnicUuid(2), SmartnicUuid(9), 3, kAdd),
                   ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {1}), kAdd)},
                  true)));
  // The client opens the offloaded VDb's own stream and configures the SmartNIC statements on it.
  const std::vector<std::pair<int, bool>> smartnic = {{2, true}, {130, true}};
  // The statements may travel in the Monitor request itself or in a configure request sent after
  // it, and either one is accepted.
  ASSERT_TRUE(WaitUntil([&] {
    if (MonitorCallsOf(3) < 1) return false;
    if (Flatten(LastMonitorRequest(3).statements()) == smartnic) return true;
    for (const auto& request : server_->configure_requests()) {
      if (request.vdb_id() == 3 && Flatten(request.add()) == smartnic) return true;
    }
    return false;
  }));
  // VDb 1 has had its barrier, but VDb 3 has not. The full sync is held back so that observers
  // never get a first answer that lacks the offloaded ports.
  EXPECT_EQ(0u, ObservedCount());

  // The barrier of VDb 3 completes the set. The single full sync then joins the port from this
  // database with the profile from VDb 1.
  ASSERT_TRUE(server_->SendMonitor(3, Response({PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd),
                                                EntityGroupUpdate(1, 1, {1}, kAdd)},
                                               true)));
  ASSERT_TRUE(WaitUntil([&] { return ObservedCount() == 1; }));
  Observed got = ObservedAt(0);
  EXPECT_TRUE(got.full_sync);
  ASSERT_EQ(1u, got.updates.size());
  EXPECT_EQ(ENTITY_LSP, got.updates.front().entity_type);
  EXPECT_EQ(Id(1), got.updates.front().id);
  EXPECT_TRUE(impl().full_sync_done());
}

}  // namespace

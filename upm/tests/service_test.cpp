// The profile manager service over a fake database client: the monitor statements it asks for,
// the calling rules, barriers (full sync against delta), the databases offloaded to the local
// SmartNIC, and lifetimes.
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "snutil/sn_util.h"
#include "testing/log_capture.h"
#include "testing/snutil/local_smartnic.h"
#include "testing/temp_dir_core.h"
#include "testing/upm/backing_builders.h"
#include "testing/upm/fake_tarkdb_client.h"
#include "testing/upm/update_builders.h"
#include "upm/log.h"
#include "upm/snic_impl.h"
#include "upm/upm_service.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using Statement = std::pair<int, bool>;

// A function of its own because ASSERT_TRUE contains a return statement, which a constructor does
// not allow. The fixture constructor can call it here.
void InitLocalSmartnic() { ASSERT_TRUE(kova::testing::LearnLocalSmartNic()); }

// Keeps the order in which the statements were given, so the expected lists below check the order
// as well as the content.
std::vector<Statement> Flatten(const std::list<tdb::MonitorStatementMsg>& statements) {
  std::vector<Statement> out;
  for (const auto& s : statements) out.emplace_back(static_cast<int>(s.statement().object_type()), s.flag());
  return out;
}

struct Observed {
  bool full_sync;
  std::list<ProfileUpdate> updates;
};

// Collects what one observer gets.
class Recorder {
 public:
  // The callback holds a plain pointer to the recorder, so a recorder has to stay alive for as
  // long as updates are fired at its service.
  ObserverCallback Callback() {
    return [this](const std::list<ProfileUpdate>& updates, bool full_sync) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back({full_sync, updates});
    };
  }
  // Empties the recorder by swapping, so each call gives only what came since the previous one.
  // Tests also call it just to throw away earlier records.
  std::vector<Observed> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Observed> out;
    out.swap(records_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Observed> records_;
};

class UpmServiceTest : public ::testing::Test {
 protected:
  UpmServiceTest() : level_(library_log_level, kova::log_level::kTrace) { InitLocalSmartnic(); }

  // Can be called again within a test to start over with a fresh client and service. With
  // connected set, the service finds the channel up at Start and needs no FireChannel(true) first.
  void Make(bool connected = false) {
    client_ = std::make_shared<FakeTarkDbClient>(connected);
    // The service takes a boost pointer while the test keeps a std one. The deleter frees nothing
    // itself but holds a copy of client_, so the client lives until both pointers are gone. A test
    // that wants the client destroyed has to reset both.
    client_ptr_ = boost::shared_ptr<kova::tarkdb::TarkDbClientInterface>(client_.get(), [keep = client_](auto*) {});
    service_.reset(new UPMService(client_ptr_));
  }
  UPMService::SnicImpl& impl() { return static_cast<UPMService::SnicImpl&>(*service_->impl()); }
  bool Observe(EntityType entity, Recorder& recorder) {
    return service_->AddProfileMonitor(recorder.Callback(), entity, {tdb::IPFIX_SWITCH_PROFILE}, 1);
  }
  // Returns the calls for one VDb in the order they were made. Index 0 is thus the call that added
  // the statements, and index 1 the one that took them away.
  std::vector<FakeTarkDbClient::ConfigureCall> ConfiguresOf(uint16_t vdb) {
    std::vector<FakeTarkDbClient::ConfigureCall> out;
    for (const auto& c : client_->configure_calls()) {
      if (c.vdb_id == vdb) out.push_back(c);
    }
    return out;
  }
  // A backing of host switch "hs<vdb>" carried by the local SmartNIC as standby.
  static tdb::MonitorUpdateMsg LocalBacking(uint32_t vdb, int code = kAdd) {
    return BackingUpdate("hs" + std::to_string(vdb), SmartnicUuid(9), SmartnicUuid(2), vdb, code);
  }

  LogCapture capture_;
  ScopedLogLevel level_;
  std::shared_ptr<FakeTarkDbClient> client_;
  boost::shared_ptr<kova::tarkdb::TarkDbClientInterface> client_ptr_;
  std::unique_ptr<UPMService> service_;
};

TEST_F(UpmServiceTest, LocalSmartnicUuidComesFromTheNodeUtility) {
  Make();
  EXPECT_EQ("bbbbbbbb-0000-0000-0000-0000a9fe0002", impl().smartnic_uuid());
  // The builder's number 2 has to spell the same uuid, since LocalBacking relies on it to be taken
  // for a local one.
  EXPECT_EQ(SmartnicUuidText(2), impl().smartnic_uuid());
}

TEST_F(UpmServiceTest, StatementsPerObserverSet) {
  // Each pair is an object type number and the flag sent with it. Only 219 goes out with the flag
  // off.
  const Statement k131{131, true}, k130{130, true}, k5{5, true}, k105{105, true}, k31{31, true}, k219{219, false},
      k2{2, true}, k4{4, true};
  struct Case {
    std::vector<EntityType> observers;
    std::vector<Statement> main;
    std::vector<Statement> smartnic;
  };
  // Port observers (LSP, LRP) add 219 to the main list and fill the SmartNIC list, which starts
  // with 130. TN and VM observers work on VDb 1 alone and leave that list empty. The order of the
  // statements does not follow the order of the observers: the last row registers LRP first and
  // still gets 2 before 4.
  const std::vector<Case> cases = {
      {{ENTITY_LSP}, {k105, k31, k219}, {k130, k2}},
      {{ENTITY_LRP}, {k105, k31, k219}, {k130, k4}},
      {{ENTITY_TN}, {k130, k5, k105, k31}, {}},
      {{ENTITY_VM}, {k131, k105, k31}, {}},
      {{ENTITY_VM, ENTITY_TN}, {k131, k130, k5, k105, k31}, {}},
      {{ENTITY_LSP, ENTITY_LRP}, {k105, k31, k219}, {k130, k2, k4}},
      {{ENTITY_TN, ENTITY_LSP}, {k130, k5, k105, k31, k219}, {k130, k2}},
      {{ENTITY_VM, ENTITY_LRP}, {k131, k105, k31, k219}, {k130, k4}},
      {{ENTITY_LRP, ENTITY_VM, ENTITY_LSP, ENTITY_TN}, {k131, k130, k5, k105, k31, k219}, {k130, k2, k4}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Make(true);
    Recorder recorder;
    for (EntityType e : cases[i].observers) ASSERT_TRUE(Observe(e, recorder));
    ASSERT_TRUE(service_->Start());
    auto main = ConfiguresOf(1);
    // Start has to ask for everything in a single call, however many observers there are.
    ASSERT_EQ(1u, main.size());
    EXPECT_EQ(kUpmModuleId, main[0].module_id);
    EXPECT_TRUE(main[0].remove.empty());
    EXPECT_EQ(cases[i].main, Flatten(main[0].add));
    EXPECT_EQ(cases[i].smartnic, Flatten(impl().smartnic_vdb_statements()));

    // A backing naming the local SmartNIC opens the offloaded database only with a SmartNIC list.
    client_->FireUpdates(1, {LocalBacking(3)});
    auto offloaded = ConfiguresOf(3);
    if (cases[i].smartnic.empty()) {
      EXPECT_TRUE(offloaded.empty());
      EXPECT_TRUE(client_->added_sessions().empty());
      // Only the main entry is left: a backing is not even remembered when no observer needs
      // offloaded ports.
      EXPECT_EQ(1u, impl().vdb_id_map().size());
    } else {
      ASSERT_EQ(1u, offloaded.size());
      EXPECT_EQ(cases[i].smartnic, Flatten(offloaded[0].add));
      EXPECT_TRUE(offloaded[0].remove.empty());
      EXPECT_EQ(kUpmModuleId, offloaded[0].module_id);
      EXPECT_EQ(std::vector<uint16_t>{3}, client_->added_sessions());
    }
    // Drops the service while its recorder is still in scope, since the recorder ends with this
    // round of the loop.
    service_.reset();
  }
}

// Each of the first three calls breaks one rule and is otherwise valid, so the logged line shows
// which check refused it.
TEST_F(UpmServiceTest, AddProfileMonitorRules) {
  Make();
  Recorder recorder;
  EXPECT_FALSE(service_->AddProfileMonitor(recorder.Callback(), ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE}, 2));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::AddProfileMonitor: vdb id 2 is not supported"));
  EXPECT_FALSE(service_->AddProfileMonitor(recorder.Callback(), ENTITY_LSP, {}, 1));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::AddProfileMonitor: Add empty profile type list"));
  EXPECT_FALSE(service_->AddProfileMonitor(ObserverCallback(), ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE}, 1));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::AddProfileMonitor: empty callback"));
  EXPECT_EQ(0u, impl().observer_count());

  // After a failed Start too.
  client_->RefuseRegister(true);
  ASSERT_TRUE(Observe(ENTITY_TN, recorder));
  EXPECT_FALSE(service_->Start());
  // Clears the log so that the error found below can only come from the next call and not from the
  // failed Start.
  capture_.Clear();
  EXPECT_FALSE(Observe(ENTITY_TN, recorder));
  auto error = capture_.FindText(
      "UPMService::SnicImpl::AddProfileMonitor: UPMService is in ERROR state (Should be called before Start)");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:UPMEC000", error->tag);
}

TEST_F(UpmServiceTest, StartRules) {
  // No observers: true, nothing monitored; a second Start fails.
  Make();
  // Without observers there is nothing to ask for, so Start succeeds without one call to the
  // client. It still uses up the single Start, and the next one is refused.
  EXPECT_TRUE(service_->Start());
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::Start: 0 observers registered"));
  EXPECT_TRUE(client_->calls().empty());
  EXPECT_FALSE(service_->Start());
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::Start: UPMService is in ERROR state"));

  // Refused registration, refused configuration.
  struct Case {
    bool refuse_register;
    const char* error;
  };
  for (const Case& c : {Case{true, "UPMService::SnicImpl::Start: Tarkdb client module id conflict"},
                        Case{false, "UPMService::SnicImpl::Start: Tarkdb client configure monitor statement error"}}) {
    SCOPED_TRACE(c.error);
    Make();
    Recorder recorder;
    ASSERT_TRUE(Observe(ENTITY_TN, recorder));
    client_->RefuseRegister(c.refuse_register);
    // The negation makes exactly one step fail per case: either the registration or the
    // configuration that follows it.
    client_->RefuseConfigure(!c.refuse_register);
    capture_.Clear();
    EXPECT_FALSE(service_->Start());
    auto error = capture_.FindText(c.error);
    ASSERT_TRUE(error);
    EXPECT_EQ("errorCode:UPMEC000", error->tag);
    EXPECT_EQ(1, impl().state());
    // A failed Start is final. The service stays in state 1 and cannot be started again.
    EXPECT_FALSE(service_->Start());
  }

  // A borrowed client gone before Start.
  Make();
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_TN, recorder));
  // Both pointers have to go, because the deleter of client_ptr_ holds a share in client_. That
  // Start then finds no client shows that the service does not keep a borrowed one alive.
  client_ptr_.reset();
  client_.reset();
  capture_.Clear();
  EXPECT_FALSE(service_->Start());
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::Start: Tarkdb client is already destroyed"));
  EXPECT_EQ(1, impl().state());
}

TEST_F(UpmServiceTest, StopRemovesStatementsAndForgetsObservers) {
  Make(true);
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_TN, recorder));
  ASSERT_TRUE(service_->Start());
  service_->Stop();
  auto main = ConfiguresOf(1);
  // One call from Start and one from Stop. The second has to remove exactly the statements the
  // first added.
  ASSERT_EQ(2u, main.size());
  EXPECT_TRUE(main[1].add.empty());
  EXPECT_EQ(Flatten(main[0].add), Flatten(main[1].remove));
  EXPECT_EQ(0u, impl().observer_count());
  EXPECT_TRUE(capture_.FindText("stopped"));

  capture_.Clear();
  // Stopping twice is refused with an error and not passed over in silence.
  service_->Stop();
  auto error = capture_.FindText("UPMService::SnicImpl::Stop: UPMService is in ERROR state");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:UPMEC000", error->tag);

  // The module stays registered, but nobody is told any more.
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 1, kAdd)});
  EXPECT_TRUE(recorder.Take().empty());
}

// Follows the service through its phases: a barrier before the channel is up is a delta, the first
// one after it is the full sync, and later ones are deltas again.
TEST_F(UpmServiceTest, BarriersFullSyncThenDelta) {
  Make();
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_TN, recorder));
  ASSERT_TRUE(service_->Start());
  EXPECT_FALSE(impl().channel_up());

  // Before the channel is up a barrier is a delta.
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 1, kAdd)});
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl Tarkdb delta update from vdb id 1"));
  EXPECT_FALSE(impl().full_sync_done());

  // Channel up: the next barrier is the full sync, with the graph rebuilt from it alone.
  client_->FireChannel(true);
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl Tarkdb channel status turns to UP"));
  // Throws away what the early delta may have sent, so the count below covers the full sync only.
  recorder.Take();
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 2, kAdd),
                           ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {2}), kAdd)});
  auto got = recorder.Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].full_sync);
  ASSERT_EQ(1u, got[0].updates.size());
  EXPECT_EQ(ENTITY_TN, got[0].updates.front().entity_type);
  EXPECT_EQ(Id(2), got[0].updates.front().id);
  ASSERT_EQ(1u, got[0].updates.front().new_profiles.size());
  EXPECT_EQ(Id(10), got[0].updates.front().new_profiles.front().id().SerializeAsString());
  EXPECT_TRUE(impl().full_sync_done());
  // After a full sync the whole map is empty, while after a delta the entry of VDb 1 stays with an
  // empty list, as checked further down.
  EXPECT_TRUE(impl().pending_updates().empty());
  ostrim::kova::tarkdb::ProfileMsg out;
  EXPECT_FALSE(service_->QueryEffectiveProfile(ENTITY_TN, Id(1), tdb::IPFIX_SWITCH_PROFILE, &out));
  EXPECT_TRUE(service_->QueryEffectiveProfile(ENTITY_TN, Id(2), tdb::IPFIX_SWITCH_PROFILE, &out));

  // Then deltas.
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 3, kAdd),
                           ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {}, {2, 3}), kAdd)});
  got = recorder.Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_FALSE(got[0].full_sync);
  ASSERT_EQ(1u, got[0].updates.size());
  // The profile now applies to nodes 2 and 3, but node 2 had it already, so only node 3 is
  // reported.
  EXPECT_EQ(Id(3), got[0].updates.front().id);
  ASSERT_EQ(1u, impl().pending_updates().count(1));
  EXPECT_TRUE(impl().pending_updates().at(1).empty());

  // Object type 0 is dropped.
  capture_.Clear();
  // Sent without a barrier on purpose. A queued update would then still be waiting, so the empty
  // list at the end proves that this one was dropped on arrival.
  client_->FireUpdates(1, {MakeUpdate(tdb::INVALID_OBJECT_TYPE, "", kAdd)}, false);
  auto error = capture_.FindText("UPMService::SnicImpl::TarkdbMonitorUpdateCB: Received INVALID type msg from TarkDB");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:UPMEC000", error->tag);
  EXPECT_TRUE(impl().pending_updates().at(1).empty());
}

// No FireChannel is needed here: Start takes over the state of a client that is already connected,
// and so the first barrier counts as the full sync.
TEST_F(UpmServiceTest, ConnectedBorrowedClientGivesFullSyncAtFirstBarrier) {
  Make(true);
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_TN, recorder));
  ASSERT_TRUE(service_->Start());
  EXPECT_TRUE(impl().channel_up());
  client_->FireUpdates(1, {PortUpdate(tdb::TransportNodeConfig, 1, kAdd)});
  auto got = recorder.Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].full_sync);
}

class UpmOffloadTest : public UpmServiceTest {
 protected:
  // Leaves each test with a connected client and one LSP observer, the kind that makes the service
  // open offloaded databases. VDb 1 has had no barrier yet, so the first batch of a test belongs
  // to the full sync.
  void SetUp() override {
    Make(true);
    ASSERT_TRUE(Observe(ENTITY_LSP, recorder_));
    ASSERT_TRUE(service_->Start());
  }
  // A port of `vdb` with an IPFIX profile on VDb 1 applied to it.
  void PortWithProfile(uint16_t vdb, uint64_t port, uint64_t profile) {
    client_->FireUpdates(vdb, {PortUpdate(tdb::LogSwitchPortConfig, port, kAdd)});
    client_->FireUpdates(1, {ProfileObjectUpdate(MakeProfile(profile, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {port}), kAdd)});
  }
  Recorder recorder_;
};

TEST_F(UpmOffloadTest, LocalBackingOpensTheDatabaseAndHoldsTheFullSync) {
  client_->FireUpdates(1, {LocalBacking(3), ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {1}),
                                                                kAdd)});
  EXPECT_TRUE(client_->registered(kUpmModuleId, 3));
  EXPECT_EQ(std::vector<uint16_t>{3}, client_->added_sessions());
  ASSERT_EQ(2u, impl().vdb_id_map().size());
  // The flag tells whether this database has had its barrier since the channel came up, and the
  // text is the host switch it belongs to. The full sync goes out only when no entry is left at
  // false.
  EXPECT_EQ(std::make_pair(false, std::string("hs3")), impl().vdb_id_map().at(3));
  EXPECT_EQ(std::make_pair(true, std::string("main_vdb")), impl().vdb_id_map().at(1));
  EXPECT_TRUE(recorder_.Take().empty());  // waits for VDb 3

  // The port comes from VDb 3 and the profile came earlier from VDb 1, so the result proves that
  // both batches were kept and joined.
  client_->FireUpdates(3, {PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd)});
  auto got = recorder_.Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].full_sync);
  ASSERT_EQ(1u, got[0].updates.size());
  EXPECT_EQ(Id(1), got[0].updates.front().id);

  // The same backing again changes nothing.
  const size_t configures = client_->configure_calls().size();
  client_->FireUpdates(1, {LocalBacking(3)});
  EXPECT_EQ(configures, client_->configure_calls().size());
  EXPECT_EQ(std::vector<uint16_t>{3}, client_->added_sessions());
  EXPECT_EQ(2u, impl().vdb_id_map().size());
}

// Three ways to lose an offloaded database: other SmartNICs take over, the uuids are missing, or
// the backing is deleted. All must have the same effect on the graph and the statements, and only
// the log line differs.
TEST_F(UpmOffloadTest, BackingsThatDropTheDatabase) {
  struct Case {
    const char* name;
    std::vector<tdb::MonitorUpdateMsg> backings;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no longer local", {BackingUpdate("hs3", SmartnicUuid(7), SmartnicUuid(8), 3, kAdd)},
       "UPMService::SnicImpl The host switch hs3 is no longer offload on local sn bbbbbbbb-0000-0000-0000-0000a9fe0002"},
      {"without uuids", {BackingUpdate("hs3", std::nullopt, std::nullopt, 3, kAdd)},
       "UPMService::SnicImpl The host switch hs3 is no longer offload on local sn"},
      {"deleted", {LocalBacking(3, kDelete)}, "UPMService::SnicImpl Delete vdb id 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces what SetUp made, so that the configure calls are counted from zero in each case.
    Make(true);
    ASSERT_TRUE(Observe(ENTITY_LSP, recorder_));
    ASSERT_TRUE(service_->Start());
    client_->FireUpdates(1, {LocalBacking(3), ProfileObjectUpdate(
                                                  MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {1}), kAdd)});
    // VDb 3 needs its own barrier, or the full sync would still be held back and nothing would be
    // recorded to lose afterwards.
    client_->FireUpdates(3, {PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd)});
    ASSERT_EQ(1u, recorder_.Take().size());

    capture_.Clear();
    client_->FireUpdates(1, c.backings);
    EXPECT_TRUE(capture_.FindText(c.line));
    EXPECT_EQ(0u, impl().vdb_id_map().count(3));
    EXPECT_EQ(1u, impl().vdb_id_map().count(1));
    // The port left the graph and its observer lost its profile.
    auto got = recorder_.Take();
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].full_sync);
    ASSERT_EQ(1u, got[0].updates.size());
    EXPECT_EQ(1u, got[0].updates.front().old_profiles.size());
    EXPECT_TRUE(got[0].updates.front().new_profiles.empty());
    const auto removes = ConfiguresOf(3);
    // The first call opened VDb 3 and the second has to take back the same statements.
    ASSERT_EQ(2u, removes.size());
    EXPECT_EQ(Flatten(removes[0].add), Flatten(removes[1].remove));
    EXPECT_TRUE(client_->removed_sessions().empty());  // the session is kept
  }
}

TEST_F(UpmOffloadTest, UnknownHostSwitchAndUnsupportedOperation) {
  // A host switch that was never taken in has nothing to drop, so both the update and the delete
  // are only logged.
  client_->FireUpdates(1, {BackingUpdate("hs7", std::nullopt, std::nullopt, 7, kAdd),
                           BackingUpdate("hs7", std::nullopt, std::nullopt, 7, kDelete)});
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl ignore backing updating for host switch id hs7"));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl ignore backing deleting for host switch id hs7"));
  // Operation 9 is neither an add nor a delete. Though the backing is local, it must not open VDb
  // 3, so the map keeps its single main entry.
  client_->FireUpdates(1, {LocalBacking(3, 9)});
  auto error = capture_.FindText("UPMService::SnicImpl unsupported operation 9");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:UPMEC000", error->tag);
  EXPECT_EQ(1u, impl().vdb_id_map().size());
}

// The main database is never opened, closed or dropped through a backing: not by a VDb id that
// is no offloaded database's (0, 1, or beyond the client's 16-bit ids, where 65537 would reach
// VDb 1), nor by a host switch called like the main entry.
TEST_F(UpmServiceTest, BackingsNeverTouchTheMainDatabase) {
  const char kRefused[] = "is not an offloaded database id";
  struct Case {
    const char* name;
    std::vector<tdb::MonitorUpdateMsg> backings;
    bool refused;
  };
  // The flag says whether the id error is expected. Ids are refused where a local backing would
  // open a database, which the first five rows try. The main_vdb rows open nothing, so they do not
  // log it even with id 65537.
  const std::vector<Case> cases = {
      {"id 0", {LocalBacking(0)}, true},
      {"id 1", {LocalBacking(1)}, true},
      {"id 65536", {LocalBacking(65536)}, true},
      {"id 65537", {LocalBacking(65537)}, true},
      {"id 65537, then deleted", {LocalBacking(65537), LocalBacking(65537, kDelete)}, true},
      {"main_vdb deleted", {BackingUpdate("main_vdb", SmartnicUuid(9), SmartnicUuid(2), 1, kDelete)}, false},
      {"main_vdb no longer local", {BackingUpdate("main_vdb", SmartnicUuid(7), SmartnicUuid(8), 1, kAdd)}, false},
      {"main_vdb without uuids", {BackingUpdate("main_vdb", std::nullopt, std::nullopt, 65537, kAdd)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true);
    Recorder recorder;
    ASSERT_TRUE(Observe(ENTITY_LSP, recorder));
    ASSERT_TRUE(service_->Start());
    // A port of VDb 1 with a profile: VDb 1's entities.
    client_->FireUpdates(1, {PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd),
                             ProfileObjectUpdate(MakeProfile(10, tdb::IPFIX_SWITCH_PROFILE, 5, {}, {1}), kAdd)});
    ASSERT_EQ(1u, recorder.Take().size());
    // Remembered so that the check at the end covers both the backings and the channel loss.
    const size_t main_configures = ConfiguresOf(1).size();

    capture_.Clear();
    client_->FireUpdates(1, c.backings);
    const auto refusal = capture_.FindText(kRefused);
    EXPECT_EQ(c.refused, refusal.has_value());
    if (refusal) {
      EXPECT_EQ(kova::log_level::kError, refusal->level);
      EXPECT_EQ("errorCode:UPMEC000", refusal->tag);
    }
    const UPMService::SnicImpl::VdbIdMap synced = {{1, {true, "main_vdb"}}};
    EXPECT_EQ(synced, impl().vdb_id_map());
    EXPECT_TRUE(recorder.Take().empty());
    ostrim::kova::tarkdb::ProfileMsg out;
    EXPECT_TRUE(service_->QueryEffectiveProfile(ENTITY_LSP, Id(1), tdb::IPFIX_SWITCH_PROFILE, &out));

    // The loss of the channel closes offloaded databases. The main entry must survive it with its
    // flag back at false, and without a session removed or a statement taken back for it.
    client_->FireChannel(false);
    const UPMService::SnicImpl::VdbIdMap reset = {{1, {false, "main_vdb"}}};
    EXPECT_EQ(reset, impl().vdb_id_map());
    EXPECT_EQ(main_configures, ConfiguresOf(1).size());
    EXPECT_TRUE(client_->added_sessions().empty());
    EXPECT_TRUE(client_->removed_sessions().empty());
    EXPECT_TRUE(recorder.Take().empty());
  }
}

TEST_F(UpmServiceTest, BackingFullSyncDropsWhatItOmits) {
  // While the channel is down no barrier marks VDb 1, so every backing batch is a full sync.
  Make(false);
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_LSP, recorder));
  ASSERT_TRUE(service_->Start());
  client_->FireUpdates(1, {LocalBacking(3), LocalBacking(5)});
  ASSERT_EQ(3u, impl().vdb_id_map().size());
  capture_.Clear();
  // This batch lists only VDb 5. Being a full sync it is the whole truth, so VDb 3 goes, while the
  // main entry stays although no backing ever names it.
  client_->FireUpdates(1, {LocalBacking(5)});
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl Process smartnic backing msg number 1, is fullsync true"));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl full sync delete vdb id 3"));
  EXPECT_FALSE(capture_.FindText("UPMService::SnicImpl full sync delete vdb id 5"));
  EXPECT_FALSE(capture_.FindText("UPMService::SnicImpl full sync delete vdb id 1"));
  EXPECT_EQ(0u, impl().vdb_id_map().count(3));
  EXPECT_EQ(1u, impl().vdb_id_map().count(5));
  EXPECT_EQ(1u, impl().vdb_id_map().count(1));

  // Once VDb 1 has had its full sync, a batch that omits a VDb keeps it.
  client_->FireChannel(true);
  // The barrier of this batch marks VDb 1, and that alone is what counts here: the batch after it
  // names only VDb 7 and is no longer a full list, even though VDbs 5 and 6 have sent nothing yet.
  client_->FireUpdates(1, {LocalBacking(5), LocalBacking(6)});
  client_->FireUpdates(1, {LocalBacking(7)});
  EXPECT_EQ(1u, impl().vdb_id_map().count(5));
  EXPECT_EQ(1u, impl().vdb_id_map().count(6));
  EXPECT_EQ(1u, impl().vdb_id_map().count(7));
}

TEST_F(UpmOffloadTest, ChannelDownClosesOffloadedSessionsInOrder) {
  // Opened as 5 and then 3 to tell the two orders apart: the sessions have to be closed by
  // ascending id, not in order of arrival.
  client_->FireUpdates(1, {LocalBacking(5), LocalBacking(3)});
  ASSERT_EQ(3u, impl().vdb_id_map().size());
  client_->FireChannel(false);
  EXPECT_EQ((std::vector<uint16_t>{3, 5}), client_->removed_sessions());
  const UPMService::SnicImpl::VdbIdMap expected = {{1, {false, "main_vdb"}}};
  EXPECT_EQ(expected, impl().vdb_id_map());
  EXPECT_FALSE(impl().channel_up());
  EXPECT_FALSE(impl().full_sync_done());
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl Removing session with vdb id 3"));
  std::vector<uint16_t> unregistered;
  for (const auto& c : client_->configure_calls()) {
    // Leaves out VDb 1 and the calls that only add, so what remains are the statements taken back
    // from the offloaded databases.
    if (c.vdb_id != 1 && !c.remove.empty()) unregistered.push_back(c.vdb_id);
  }
  EXPECT_EQ((std::vector<uint16_t>{3, 5}), unregistered);
}

// The client outlives the service and still holds its callbacks. Each of them has to notice that
// the service is gone and do nothing but log.
TEST_F(UpmServiceTest, CallbacksAfterTheServiceIsGoneAreIgnored) {
  Make(true);
  Recorder recorder;
  ASSERT_TRUE(Observe(ENTITY_LSP, recorder));
  ASSERT_TRUE(service_->Start());
  service_.reset();
  // Fires an update and then a barrier, so this one call accounts for the first two of the three
  // lines expected below.
  client_->FireUpdates(1, {PortUpdate(tdb::LogSwitchPortConfig, 1, kAdd)});
  client_->FireChannel(false);
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::TarkdbMonitorUpdateCB: Ignore callback, impl is already destroyed"));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::TarkdbMonitorBarrierCB: Ignore callback, impl is already destroyed"));
  EXPECT_TRUE(capture_.FindText("UPMService::SnicImpl::TarkdbChannelStatusCB: Ignore callback, impl is already destroyed"));
  EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace

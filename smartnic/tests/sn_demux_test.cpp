// The SmartNIC demux mirror on a database client that is not started: its callbacks are driven
// directly (and through the weak forwarders the client holds), the lookups read the cache.
#include "smartnic/sn_demux.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "runtime/asio_kova_provider.h"
#include "tarkdb/tarkdb_client.h"
#include "tarkdb/tests/client_fixture.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/upm/backing_builders.h"

namespace kova {
namespace smartnic {
namespace demux {
namespace {

using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::upm::testing::DemuxPair;
using kova::upm::testing::DemuxUpdate;
using kova::upm::testing::SmartnicUuid;
using kova::upm::testing::SmartnicUuidText;
using List = std::list<std::string>;
using Set = std::unordered_set<std::string>;
namespace tdb = ostrim::kova::tarkdb;

// Operation numbers handed to DemuxUpdate; the mirror takes them as add-or-update and delete.
constexpr int kAdd = 7;
constexpr int kDelete = 8;

// Each test gets its own client, facade and log capture. Most call the mirror's callbacks
// directly, which makes batches and channel changes happen at exact points; the last test runs the
// real stream instead.
class SNDemuxTest : public kova::testing::TempDirTest {
 protected:
  SNDemuxTest()
      : provider_(new kova::AsioKovaProvider(kova::AsioKovaProvider::Options{false, false, nullptr},
                                             boost::property_tree::ptree(), "sndemux-test")) {
    client_ = MakeClient();
  }
  // The order matters: the facade goes first because its mirror shares the client, then the
  // client, which was built on *provider_, and the provider only after it has been stopped. The
  // server outlives them all.
  ~SNDemuxTest() override {
    demux_.reset();
    client_.reset();
    if (running_) provider_->StopAndWait(true);
    provider_.reset();
    server_.reset();
  }
  boost::shared_ptr<kova::tarkdb::TarkDbClient> MakeClient() {
    return boost::make_shared<kova::tarkdb::TarkDbClient>("demux-test", kova::net::Endpoint("unix://" + File("no.sock")),
                                                          *provider_, nullptr, true, true, false);
  }
  SNDemuxTarkdb& mirror() { return *demux_->mirror(); }
  // One batch: the updates, then the barrier.
  void Batch(const std::vector<tdb::MonitorUpdateMsg>& updates) {
    // Nothing is visible to lookups until the barrier, so a test that left it out would read the
    // previous state.
    for (const auto& u : updates) mirror().MonitorUpdateCB(u);
    mirror().MonitorBarrierCB();
  }
  // Builds a pair from small numbers; std::nullopt leaves that side out of the message.
  static DemuxPair Pair(std::optional<uint8_t> active, std::optional<uint8_t> standby) {
    return {active ? std::optional<ostrim::kova::UuidMsg>(SmartnicUuid(*active)) : std::nullopt,
            standby ? std::optional<ostrim::kova::UuidMsg>(SmartnicUuid(*standby)) : std::nullopt};
  }
  // The text form of the SmartNIC numbered n, as lookups return it, so T(1) is the expected result
  // for active id 1.
  static std::string T(uint8_t n) { return SmartnicUuidText(n); }

  LogCapture capture_;
  // Lowers the threshold so that the kDebug messages the tests search for are captured.
  ScopedLogLevel level_{library_log_level, log_level::kTrace};
  std::unique_ptr<kova::AsioKovaProvider> provider_;
  boost::shared_ptr<kova::tarkdb::TarkDbClient> client_;
  std::unique_ptr<SNDemuxUtil> demux_{new SNDemuxUtil};
  std::unique_ptr<kova::testing::FakeTarkDbServer> server_;
  // Set only by the test that runs the provider, so the destructor does not stop one that was not
  // started.
  bool running_ = false;
};

TEST_F(SNDemuxTest, InitRegistersTheModuleAndQueriesBeforeAreEmpty) {
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "ls").empty());
  EXPECT_TRUE(demux_->QueryAllSmartNICID().empty());
  // Without a mirror the lookup returns before it resolves the pnic, so no murvet command is
  // needed here.
  EXPECT_TRUE(demux_->QuerySmartNICIDInner(SN_DEMUX_ENTITY_PNIC, "zolnic4", 3).empty());
  demux_->Init(client_);
  using Access = kova::tarkdb::TarkDbClientTestAccess;
  // Exactly one module may be registered for this object type on VDb 1, and one statement
  // configured, which shows that Init did both steps of RegisterMonitorCB.
  EXPECT_EQ(std::set<uint32_t>{kDemuxModuleId}, Access::modules(*client_, 1, tdb::SmartnicDemux));
  auto statements = Access::statements(*client_, 1);
  ASSERT_EQ(1u, statements.size());
  EXPECT_EQ(tdb::SmartnicDemux, statements.begin()->first);
}

TEST_F(SNDemuxTest, BarrierAppliesTheQueue) {
  demux_->Init(client_);
  // Only reports the channel; the first barrier is a full sync in any case, because fullsync_done_
  // starts false.
  mirror().ChannelStatusCB(true);
  EXPECT_TRUE(capture_.FindText("Tarkdb channel status turns to up"));

  // An update and a delete of one key in one barrier leave nothing; an unknown delete changes nothing.
  Batch({DemuxUpdate("a", 1, {Pair(1, 2)}, kAdd), DemuxUpdate("a", 1, {}, kDelete), DemuxUpdate("z", 1, {}, kDelete)});
  EXPECT_TRUE(capture_.FindText("Full sync version is 1"));
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "a").empty());

  // A second update replaces the pairs, stamps the version, and does not duplicate the entry.
  Batch({DemuxUpdate("b", 1, {Pair(1, 2)}, kAdd)});
  Batch({DemuxUpdate("b", 1, {Pair(3, 4), Pair(5, std::nullopt)}, kAdd)});
  // The new pairs replace 1 and 2 entirely, and the pair without a standby adds a single id.
  EXPECT_EQ((List{T(3), T(4), T(5)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "b"));
  // The update loop logs once per matching entry, so a count of 1 also proves that the first batch
  // left a single entry for b.
  EXPECT_EQ(1u, capture_.CountText("Update an entry b type 1 fullsync_version 1"));
  capture_.Clear();
  mirror().DumpDemuxCache();
  EXPECT_EQ(1u, capture_.CountText("Dump demux entity b type 1 fullsync_version 1"));
  // An absent id is kept as empty bytes, which the formatter prints as the zero UUID.
  EXPECT_TRUE(capture_.FindText("Dump Smartnic UUID active " + T(5) + " standby 00000000-0000-0000-0000-000000000000"));

  // Channel down: the next barrier is a full sync keeping what it resends plus what it adds.
  Batch({DemuxUpdate("c", 2, {Pair(6, 7)}, kAdd), DemuxUpdate("d", 3, {Pair(8, 9)}, kAdd)});
  // Going down clears fullsync_done_. Without this call the next batch would be an ordinary one,
  // and b and d would survive it.
  mirror().ChannelStatusCB(false);
  mirror().ChannelStatusCB(true);
  // Before this batch b, c and d carry version 1. It stamps c and the new e with 2, so the sweep
  // of version 1 removes exactly b and d.
  Batch({DemuxUpdate("c", 2, {Pair(6, 7)}, kAdd), DemuxUpdate("e", 1, {Pair(10, 11)}, kAdd)});
  EXPECT_TRUE(capture_.FindText("Full sync version is 2"));
  EXPECT_EQ((List{T(6), T(7)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_2, "c"));
  EXPECT_EQ((List{T(10), T(11)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "e"));
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "b").empty());
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_3, "d").empty());
  EXPECT_TRUE(capture_.FindText("Erase an entry b type 1 during full sync"));

  // Later barriers are no full syncs.
  Batch({DemuxUpdate("f", 1, {Pair(1, 1)}, kAdd)});
  EXPECT_FALSE(capture_.FindText("Full sync version is 3"));
  // The batch did not resend e, yet e stays, because only a full sync erases what was left out.
  EXPECT_EQ((List{T(10), T(11)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "e"));
}

TEST_F(SNDemuxTest, PairsMasksAndAllIds) {
  demux_->Init(client_);
  // ls1 keeps only its first two pairs, so 4 and 5 must appear nowhere below. ls2 repeats id 1 to
  // show that the set merges it, and lr1 has type 2 so that the queries over all ids must pass
  // over it.
  Batch({
      // A pair with neither id ends the list.
      DemuxUpdate("ls1", 1, {Pair(1, 2), Pair(std::nullopt, 3), Pair(std::nullopt, std::nullopt), Pair(4, 5)}, kAdd),
      DemuxUpdate("ls2", 1, {Pair(1, 6)}, kAdd),
      DemuxUpdate("lr1", 2, {Pair(7, 8)}, kAdd),
  });
  struct Case {
    int mask;
    List ls1;
  };
  // The second pair has no active id, so mask 1 gives one id, mask 2 gives two, and mask 3 gives 2
  // before 3 because pairs are read in order.
  for (const Case& c : {Case{1, {T(1)}}, Case{2, {T(2), T(3)}}, Case{3, {T(1), T(2), T(3)}}}) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(c.ls1, demux_->QuerySmartNICIDInner(SN_DEMUX_ENTITY_1, "ls1", c.mask));
  }
  EXPECT_EQ((List{T(1)}), demux_->QueryActiveSmartNICID(SN_DEMUX_ENTITY_1, "ls1"));
  EXPECT_EQ((List{T(2), T(3)}), demux_->QueryStandbySmartNICID(SN_DEMUX_ENTITY_1, "ls1"));
  EXPECT_EQ((List{T(1), T(2), T(3)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "ls1"));
  // The key is id and type together, so the right id under the wrong type finds nothing.
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_2, "ls1").empty());
  EXPECT_TRUE(capture_.FindText("SNDemux entity ls1 2 not found"));
  // 7 and 8 are missing because lr1 is not of type 1.
  EXPECT_EQ((Set{T(1), T(2), T(3), T(6)}), demux_->QueryAllSmartNICID());
  EXPECT_EQ((Set{T(1)}), demux_->QueryAllActiveSmartNICID());
  EXPECT_EQ((Set{T(2), T(3), T(6)}), demux_->QueryAllStandbySmartNICID());
}

TEST_F(SNDemuxTest, BadInput) {
  demux_->Init(client_);
  tdb::MonitorUpdateMsg invalid;
  invalid.set_object_type(tdb::INVALID_OBJECT_TYPE);
  tdb::MonitorUpdateMsg other = DemuxUpdate("x", 1, {Pair(1, 2)}, kAdd);
  other.set_object_type(tdb::Profile);
  tdb::MonitorUpdateMsg garbage;
  garbage.set_object_type(tdb::SmartnicDemux);
  garbage.set_object("\xff\xff\xff");
  garbage.set_operation("\x08\x07");
  // Each message takes a different way through MonitorUpdateCB: the invalid type is logged and
  // dropped, the foreign type is dropped silently, 42 is logged but still queued, and operation 9
  // is neither add nor delete, so y is not queued.
  Batch({invalid, other, DemuxUpdate("w", 42, {Pair(1, 2)}, kAdd), garbage, DemuxUpdate("y", 1, {Pair(3, 4)}, 9)});
  auto error = capture_.FindText("Received INVALID object message from TarkDB");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:SNDEMUXEC000", error->tag);
  error = capture_.FindText("Wrong entity type from tarkdb: 42");
  ASSERT_TRUE(error);
  EXPECT_EQ("errorCode:SNDEMUXEC000", error->tag);
  // An entry with an unknown type is kept under type 0 and can be found there.
  EXPECT_EQ((List{T(1), T(2)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_INVALID, "w"));
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "x").empty());
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "y").empty());
  // The ids of w do not show up, since this query reads type 1 entries only.
  EXPECT_TRUE(demux_->QueryAllSmartNICID().empty());
}

TEST_F(SNDemuxTest, PnicLookups) {
  kova::testing::FakeTool murvet(dir(), "murvet");
  // Puts the fake tool's directory at the front of the search path, so the commands run it by its
  // bare name.
  kova::testing::ScopedPathPrefix path(dir());
  // The argument strings must equal what SNPnic builds, trailing slashes included. The output
  // lines end in a slash too, and the name is the part before it.
  murvet.On("-e ls /net/portsets/", {"PlexaPortset-1/\n", "", 0});
  murvet.On("-e ls /net/portsets/PlexaPortset-1/uplinks/", {"zolnic4/\n", "", 0});
  murvet.On("-e get /net/portsets/PlexaPortset-1/uplinks/zolnic4/plexaPort", {"plexaPort {\n   plexaSwitchId : ds-1\n}\n", "", 0});
  demux_->Init(client_);
  // The same id is stored under two types; a pnic lookup must read type 1, so 3 and 4 may not
  // appear.
  Batch({DemuxUpdate("ds-1", 1, {Pair(1, 2)}, kAdd), DemuxUpdate("ds-1", 2, {Pair(3, 4)}, kAdd)});
  EXPECT_EQ((List{T(1), T(2)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_PNIC, "zolnic4"));
  EXPECT_EQ((List{T(2)}), demux_->QueryStandbySmartNICID(SN_DEMUX_ENTITY_PNIC, "zolnic4"));
  // No portset lists zolnic9, so resolution fails and the cache is not consulted.
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_PNIC, "zolnic9").empty());
}

TEST_F(SNDemuxTest, OldMirrorsAreIgnoredAndTheSameClientKeepsItsMirror) {
  demux_->Init(client_);
  Batch({DemuxUpdate("a", 1, {Pair(1, 2)}, kAdd)});
  // Held weakly so that the test itself does not keep the mirror alive; a shared pointer here
  // would make the expired() check fail.
  boost::weak_ptr<SNDemuxTarkdb> first = demux_->mirror();

  // The same client: kept.
  demux_->Init(client_);
  EXPECT_TRUE(capture_.FindText("SNDemuxUtil already initialized on this client"));
  EXPECT_EQ(first.lock(), demux_->mirror());
  EXPECT_EQ((List{T(1), T(2)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "a"));

  // Another client: a new, empty mirror; the first one is gone and its forwarders do nothing.
  boost::shared_ptr<kova::tarkdb::TarkDbClient> other = MakeClient();
  demux_->Init(other);
  // The old client still exists in client_ with its callbacks registered, so this also shows that
  // they hold no strong pointer.
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "a").empty());
  capture_.Clear();
  SNDemuxTarkdb::ForwardChannelStatus(first, true);
  SNDemuxTarkdb::ForwardMonitorUpdate(first, DemuxUpdate("b", 1, {Pair(1, 2)}, kAdd));
  SNDemuxTarkdb::ForwardMonitorBarrier(first);
  // One message per forwarder.
  EXPECT_EQ(3u, capture_.CountText("SNDemuxTarkdb: ignore callback, mirror is already destroyed"));

  // The facade gone: the same.
  boost::weak_ptr<SNDemuxTarkdb> second = demux_->mirror();
  // Destroying the facade drops the last owner of the second mirror, although its client lives on
  // in other.
  demux_.reset();
  EXPECT_TRUE(second.expired());
  SNDemuxTarkdb::ForwardMonitorBarrier(second);
  // The capture was not cleared in between, so this is the earlier three plus one.
  EXPECT_EQ(4u, capture_.CountText("SNDemuxTarkdb: ignore callback, mirror is already destroyed"));
}

TEST_F(SNDemuxTest, EndToEndThroughTheMonitorStream) {
  // Listens on the same socket path that MakeClient gave the client.
  server_.reset(new kova::testing::FakeTarkDbServer("unix://" + File("no.sock")));
  server_->Start();
  provider_->RunAsync(2);
  running_ = true;
  // Init comes before StartAsync, so the callbacks and the statement are in place when the client
  // connects.
  demux_->Init(client_);
  client_->StartAsync();
  // The response needs an open monitor stream to travel on, so the test first waits until the
  // server has seen the request for VDb 1 with its one statement.
  ASSERT_TRUE(kova::testing::WaitUntil([&] {
    for (const auto& call : server_->monitor_calls()) {
      if (call.request.vdb_id() == 1 && call.request.statements_size() == 1) return true;
    }
    return false;
  }));
  tdb::MonitorResponseMsg response;
  *response.add_updates() = DemuxUpdate("ds-1", 1, {Pair(1, 2)}, kAdd);
  // The barrier makes the mirror apply the update; without it the entry would stay queued and the
  // wait below would time out.
  response.mutable_barrier()->set_barrier(true);
  ASSERT_TRUE(server_->SendMonitor(1, response));
  // Polls from the test thread while the callbacks run on the provider, which the cache mutex
  // allows.
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return !demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "ds-1").empty(); }));
  EXPECT_EQ((List{T(1), T(2)}), demux_->QuerySmartNICID(SN_DEMUX_ENTITY_1, "ds-1"));
  EXPECT_TRUE(capture_.FindText("Tarkdb channel status turns to up"));
}

}  // namespace
}  // namespace demux
}  // namespace smartnic
}  // namespace kova

// The schema gate against the fake server: the object count from the schema and version answers
// and their time-outs, what waits for the gate, what is dropped for the count and for version
// constraints, and the schema calls themselves.
#include <algorithm>
#include <mutex>
#include <vector>

#include "tarkdb/schema_text.h"
#include "tarkdb/tests/client_fixture.h"

namespace kova {
namespace tarkdb {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::FakeTarkDbServer;
using kova::testing::WaitUntil;
using Access = TarkDbClientTestAccess;

// The count is the value of the last entry inside the enumeration's braces, here 217. The message
// after it holds "= 1;" too, so reading past the closing brace would give a wrong count.
const char kSchema217[] =
    "syntax = \"proto3\";\n"
    "enum ObjectType {\n"
    "  INVALID_OBJECT_TYPE = 0;\n"
    "  Profile = 105;\n"
    "  LAST = 217;\n"
    "}\n"
    "message X { optional int32 a = 1; }\n";

// The fake server keeps the call open until the test lets it go with ReleaseHeld, which also picks
// the status code. This is how the tests fix the order in which the two answers arrive.
FakeTarkDbServer::Answer Held() {
  FakeTarkDbServer::Answer answer;
  answer.hold = true;
  return answer;
}
// For the time-out cases: the test releases nothing for such a call, so the client's own timer has
// to end the wait.
FakeTarkDbServer::Answer Silent() {
  FakeTarkDbServer::Answer answer;
  answer.silent = true;
  return answer;
}

// Builds one request with one flush per type, in the given order. The cast lets a test pass plain
// numbers such as 217 or 999.
ModifyRequestMsg Flushes(const std::vector<int>& types) {
  ModifyRequestMsg request;
  for (int type : types) request.add_modify()->mutable_flush_msg()->set_object_type(static_cast<ObjectType>(type));
  return request;
}

// Flattens the requests of a batch into the object types in the order they were sent, so a test
// can compare what was kept and its order in one step. Whatever is not a flush is read as a put.
std::vector<int> BatchTypes(const FakeTarkDbServer::ModifyBatch& batch) {
  std::vector<int> types;
  for (const auto& request : batch.requests) {
    for (const auto& modify : request.modify()) {
      types.push_back(modify.has_flush_msg() ? modify.flush_msg().object_type()
                                             : modify.put_msg().object().object_type());
    }
  }
  return types;
}

MonitorStatementMsg Statement(int type) {
  MonitorStatementMsg statement;
  statement.mutable_statement()->set_object_type(static_cast<ObjectType>(type));
  return statement;
}

// Drives the client through scripted answers and follows it by its log lines. Prepare must come
// before Script, since it replaces the server, and Script before StartWithin, since the client
// makes its schema calls on its own once connected.
class SchemaTest : public ClientTest {
 protected:
  // A new server with these texts and a new client with the schema check on (not started).
  void Prepare(const std::string& schema, const std::string& version, Flags flags = {false, false, true}) {
    // The old client goes before the server it is connected to, and before ups_ is set back to 0,
    // so that the count belongs to the new client.
    client_.reset();
    server_.reset();
    MakeServer();
    server_->SetSchema("tarkdb", schema);
    server_->SetSchemaVersion(version);
    MakeClient(flags);
    ups_ = 0;
    // Counts openings, not the current state: a report of down adds nothing, so a reconnect takes
    // the count from 1 to 2.
    client_->AddChannelStatusCallback([this](bool up) { ups_ += up ? 1 : 0; });
  }
  // Waits for the client to have handled `line` for the `n`th time, then reads the gate (which
  // waits for the handler still holding the client lock).
  bool GateAfter(const std::string& line, size_t n) {
    // A time-out here is recorded as a failure, but the gate is still read, because a function
    // that returns a value cannot use ASSERT. The count covers the capture since its last Clear,
    // so n goes on rising over a reconnect.
    EXPECT_TRUE(WaitUntil([&] { return capture_.CountText(line) >= n; }, std::chrono::seconds(20))) << line;
    return client_->schema_gate_open();
  }
  std::atomic<int> ups_{0};
};

// Log texts that mark the point where the client has handled an answer or a time-out. They are
// matched as parts of a line, so a change of wording in the client makes GateAfter wait in vain.
const char kSchemaLine[] = "Got TarkDbSchema Response";
const char kVersionLine[] = "Got TarkDb Server schema version";
const char kSchemaTimeout[] = "Timeout on GetServerSchema request";
const char kVersionTimeout[] = "Timeout on server schema version request";

// Each case plays its steps against a fresh server and client and checks the gate after every
// step. A usable schema gives the count directly, a known release gives it through a table, and
// whichever comes first wins. With version 3.1.2-build first the count is 188, and the later
// schema with 217 does not change it.
TEST_F(SchemaTest, TheGateOpensAtTheFirstAnswerThatGivesACount) {
  struct Step {
    char what;  // 'S' release schema, 's' fail schema (13), 'V' release version, 'T' schema
                // time-out, 'U' version time-out
    bool open;  // the gate afterwards
  };
  // One scenario: what the server would answer, which calls stay silent, and the steps in order. A
  // count of 0 means that no answer gave one and the gate stayed closed.
  struct Case {
    std::string name;
    std::string schema;
    std::string version;
    bool schema_silent;
    bool version_silent;
    std::vector<Step> steps;
    int32_t count;
    bool version_at_once = false;  // answered without being held ('V' then only waits)
  };
  std::vector<Case> cases = {
      {"schema first", kSchema217, "3.1.2", false, false, {{'S', true}, {'V', true}}, 217},
      {"version first, late schema not parsed", kSchema217, "3.1.2-build", false, false, {{'V', true}, {'S', true}}, 188},
      {"version outside the table, then schema", kSchema217, "4.0.0", false, false, {{'V', false}, {'S', true}}, 217},
      {"unusable schema, then version", "message Y {}", "3.2.0", false, false, {{'S', false}, {'V', true}}, 217},
      {"unusable schema, version outside", "enum ObjectType { A = x; }", "4.0.0", false, false,
       {{'S', false}, {'V', false}}, 0},
      {"failed schema call, then version", kSchema217, "3.0.2", false, false, {{'s', false}, {'V', true}}, 179},
      {"version time-out counts as 3.0.0", kSchema217, "", false, true, {{'U', true}, {'S', true}}, 178},
      {"schema time-out, version outside", kSchema217, "4.0.0", true, false, {{'V', false}, {'T', false}}, 0, true},
  };
  const struct {
    const char* prefix;
    int32_t count;
  } releases[] = {{"3.0.0", 178}, {"3.0.1", 178}, {"3.0.2", 179}, {"3.0.3", 179}, {"3.1.0", 187},
                  {"3.1.1", 188}, {"3.1.2", 188}, {"3.1.3", 188}, {"3.2.0", 217}};
  for (const auto& release : releases) {
    cases.push_back({std::string("release ") + release.prefix, kSchema217, std::string(release.prefix) + ".7", false,
                     false, {{'V', true}}, release.count});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Prepare(c.schema, c.version);
    server_->Script("GetSchema", {c.schema_silent ? Silent() : Held()});
    // A version given at once cannot run into the short time-out set below while the test is still
    // getting to its step.
    server_->Script("GetSchemaVersion",
                    {c.version_silent ? Silent() : c.version_at_once ? FakeTarkDbServer::Answer() : Held()});
    const bool timeouts = c.schema_silent || c.version_silent;
    // Set for a silent schema as well as for a silent version, so that the time-out line appears
    // within the 20 seconds GateAfter allows.
    if (timeouts) client_->SetVersionResponseTimeout(std::chrono::seconds(1));
    ASSERT_TRUE(StartWithin());
    // Both calls must have reached the server before the gate is checked. Otherwise a closed gate
    // could just mean that the client had not got that far.
    ASSERT_TRUE(WaitUntil([&] { return server_->calls("GetSchema") == 1 && server_->calls("GetSchemaVersion") == 1; }));
    EXPECT_FALSE(client_->schema_gate_open());
    EXPECT_EQ(0, ups_.load());
    size_t schema_lines = 0, version_lines = 0;
    for (const Step& step : c.steps) {
      bool open = false;
      switch (step.what) {
        case 'S':
        case 's':
          // The failed call logs the same response line as a good one, so both steps wait for
          // kSchemaLine and differ in the status code alone.
          ASSERT_EQ(1u, server_->ReleaseHeld("GetSchema", step.what == 'S' ? 0 : 13));
          open = GateAfter(kSchemaLine, ++schema_lines);
          break;
        case 'V':
          if (!c.version_at_once) {
            ASSERT_EQ(1u, server_->ReleaseHeld("GetSchemaVersion", 0));
          }
          open = GateAfter(kVersionLine, ++version_lines);
          break;
        case 'T':
          open = GateAfter(kSchemaTimeout, 1);
          break;
        case 'U':
          open = GateAfter(kVersionTimeout, 1);
          break;
      }
      EXPECT_EQ(step.open, open) << step.what;
      // The channel-status callbacks hear of CONNECTED only when the gate opens.
      EXPECT_EQ(open ? 1 : 0, ups_.load()) << step.what;
    }
    EXPECT_EQ(c.count, client_->object_count());
  }
}

// Monitors and modifications are handed over before the start, so they are judged when the gate
// opens with the count 217. Type 217 itself passes, as the count is the highest type allowed,
// while the two Smartnic types are taken out.
TEST_F(SchemaTest, TypesAboveTheCountAreDroppedFromMonitorsAndBatches) {
  Prepare(kSchema217, "", {true, true, true});
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(217), Statement(SmartnicDemux)}, {}, 1, 1));
  ModifyRequestMsg mixed = Flushes({217, SmartnicDemux, Profile});
  std::atomic<int> done{0};
  // The first request loses one of its three modifications, the second its only one. That leaves
  // one request with 217 and Profile, in their old order.
  client_->Modify({mixed, Flushes({HostSwitchSmartnicBacking})}, [&] { ++done; });
  ASSERT_TRUE(StartWithin());
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  auto batches = server_->modify_batches();
  ASSERT_EQ(1u, batches.size());
  // The request left without modifications is gone; the others of the mixed one went out.
  EXPECT_EQ(1u, batches[0].requests.size());
  EXPECT_EQ((std::vector<int>{217, Profile}), BatchTypes(batches[0]));
  EXPECT_TRUE(capture_.FindText("Removing object type SmartnicDemux from Modify, as as server schema does not support it"));
  EXPECT_TRUE(capture_.FindText("Removing object type HostSwitchSmartnicBacking from Modify, as as server schema does not support it"));

  ASSERT_TRUE(WaitUntil([&] { return !server_->monitor_calls().empty(); }));
  const MonitorRequestMsg monitor = server_->monitor_calls()[0].request;
  ASSERT_EQ(1, monitor.statements_size());
  EXPECT_EQ(217, monitor.statements(0).statement().object_type());
  auto line = capture_.FindText("Removing object type SmartnicDemux from Monitor as server schema does not support it");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(kova::log_level::kDebug, line->level);
  // Gone from the table for good; its module stays.
  EXPECT_EQ(0u, Access::statements(*client_, 1).count(SmartnicDemux));
  EXPECT_EQ(1u, Access::modules(*client_, 1, SmartnicDemux).count(1));
  // The opening already took the statement out of the table, so removing it again is refused and
  // logged under TDB107.
  EXPECT_FALSE(client_->ConfigureMonitor({}, {Statement(SmartnicDemux)}, 1, 1));
  EXPECT_TRUE(capture_.FindTag("TDB107"));

  // A batch emptied entirely leaves without its done callback.
  client_->Modify({Flushes({SmartnicDemux})}, [&] { ++done; });
  // Checked straight after Modify: with the gate open the batch is judged within the call, so
  // nothing stays pending. The count of done calls is still 1, from the first batch.
  EXPECT_EQ(0u, client_->PendingModificationEntries());
  EXPECT_EQ(1, done.load());
}

// With the gate open, ConfigureMonitor keeps a type above the count in the table but never sends
// it, neither added nor removed.
TEST_F(SchemaTest, ConfigureMonitorLeavesTypesAboveTheCountOutOfTheRequest) {
  Prepare(kSchema217, "", {true, true, true});
  ASSERT_TRUE(StartWithin());
  // The monitor call has to be in place first, so that the changes below travel as configure
  // requests and not as part of that first call.
  ASSERT_TRUE(WaitUntil([&] { return !server_->monitor_calls().empty(); }));
  ASSERT_TRUE(client_->schema_gate_open());
  // An empty UpdateMonitor goes out with the ids only: the requests made before it have arrived
  // once it has. Returns the requests so far, these fences left out.
  auto is_fence = [](const ConfigureMonitorRequestMsg& request) {
    return request.add_size() == 0 && request.remove_size() == 0 && request.update_size() == 0;
  };
  // Proves that a request was not sent without waiting a fixed time. Earlier fences stay in the
  // server's list, so the wait is for one more than before: the second use starts at 1 and ends at
  // 2.
  auto fenced = [&] {
    auto fences = [&] {
      // Fetched once, so that both iterators passed to count_if belong to the same vector.
      const auto requests = server_->configure_requests();
      return std::count_if(requests.begin(), requests.end(), is_fence);
    };
    const auto before = fences();
    EXPECT_TRUE(client_->UpdateMonitor({}, 1));
    EXPECT_TRUE(WaitUntil([&] { return fences() > before; }));
    std::vector<ConfigureMonitorRequestMsg> requests = server_->configure_requests();
    requests.erase(std::remove_if(requests.begin(), requests.end(), is_fence), requests.end());
    return requests;
  };
  // Three statements go in and two go out, Profile and 217 in their order. The third is accepted
  // and kept in the table, which the check of the statements below shows.
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile), Statement(SmartnicDemux), Statement(217)}, {}, 1, 1));
  std::vector<ConfigureMonitorRequestMsg> requests = fenced();
  ASSERT_EQ(1u, requests.size());
  ASSERT_EQ(2, requests[0].add_size());
  EXPECT_EQ(Profile, requests[0].add(0).statement().object_type());
  EXPECT_EQ(217, requests[0].add(1).statement().object_type());
  EXPECT_EQ(1u, Access::statements(*client_, 1).count(SmartnicDemux));

  // Its removal leaves the table and sends nothing; a request left empty does not go out.
  ASSERT_TRUE(client_->ConfigureMonitor({}, {Statement(SmartnicDemux)}, 1, 1));
  EXPECT_EQ(0u, Access::statements(*client_, 1).count(SmartnicDemux));
  // The list covers the whole test, so a size of still 1 means that the removal added no request.
  requests = fenced();
  EXPECT_EQ(1u, requests.size()) << "the addition only";
}

// Work given to a connected client while both answers are held must be kept whole. It is judged
// against the count once the schema answer opens the gate, and it must survive until then without
// being sent.
TEST_F(SchemaTest, WorkBeforeTheAnswersWaitsForTheGate) {
  Prepare(kSchema217, "", {false, false, true});
  server_->Script("GetSchema", {Held()});
  server_->Script("GetSchemaVersion", {Held()});
  ASSERT_TRUE(StartWithin());
  ASSERT_TRUE(WaitUntil([&] { return server_->held_calls("GetSchema") == 1; }));
  std::atomic<int> done{0};
  client_->Modify({Flushes({Profile, SmartnicDemux})}, [&] { ++done; });
  ASSERT_TRUE(client_->AddMonitorSession(5));
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 1, 5));
  // Held back, not judged: nothing marked sent, nothing dropped.
  EXPECT_EQ(1u, client_->PendingModificationEntries());
  EXPECT_FALSE(Access::modify_in_flight(*client_));
  EXPECT_EQ(1u, Access::statements(*client_, 5).size());
  std::atomic<bool> echoed{false};
  // The echo goes over the same connection after the work was handed over. Its answer shows that
  // the connection carries calls, so the zero counts below mean held back and not merely slow.
  ASSERT_TRUE(client_->Echo("fence", [&](const std::string&, const kova::rpc::Status&) { echoed = true; }));
  ASSERT_TRUE(WaitUntil([&] { return echoed.load(); }));
  EXPECT_EQ(0u, server_->modify_calls());
  EXPECT_TRUE(server_->monitor_calls().empty());
  EXPECT_TRUE(server_->configure_requests().empty());

  // The version answer stays held, so the schema alone opens the gate.
  ASSERT_EQ(1u, server_->ReleaseHeld("GetSchema", 0));
  // With setup_monitors_on_connect off the held-back session still starts at the opening.
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1 && server_->monitor_calls().size() == 1; }));
  EXPECT_EQ(5u, server_->monitor_calls()[0].request.vdb_id());
  EXPECT_EQ(1, server_->monitor_calls()[0].request.statements_size());
  // SmartnicDemux was still in the pending batch before the opening; the count 217 removed it on
  // the way out.
  EXPECT_EQ((std::vector<int>{Profile}), BatchTypes(server_->modify_batches().at(0)));
  EXPECT_EQ(217, client_->object_count());

  // The next connection's schema answer has no usable enumeration: the count of the first opens
  // the gate.
  server_->SetSchema("tarkdb", "garbage");
  // With the version held again, the gate can open only through the unusable schema answer and the
  // count kept from before.
  server_->Script("GetSchemaVersion", {Held()});
  server_->Stop();
  server_->Start();
  ASSERT_TRUE(WaitUntil([&] { return server_->calls("GetSchema") == 2; }));
  EXPECT_TRUE(GateAfter(kSchemaLine, 2));
  EXPECT_EQ(217, client_->object_count());
  EXPECT_EQ(2, ups_.load());
  server_->ReleaseHeld("GetSchemaVersion", 0);
}

TEST_F(SchemaTest, VersionConstraintsDropModificationsTheServerVersionDoesNotReach) {
  // For version "4.0" the first position passes, 4 against 3, but the second fails, 0 against 1,
  // so the object is dropped although 4 is the higher release.
  struct Case {
    const char* version;
    bool profile_passes;
  };
  // Required: Profile 3.1.0. Position by position, never throwing on odd chunks.
  const Case cases[] = {
      {"3.1.2", true},        {"3.0.9", false}, {"0", false},  {"", true},
      {"3.x.1", false},       {"99999999999", true}, {"-1", false}, {"4.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    capture_.Clear();
    Prepare(kSchema217, c.version);
    std::vector<int> told;
    ASSERT_TRUE(client_->SetVersionConstraint(Profile, "3.1.0", [&](const ObjectType& type) { told.push_back(type); }));
    // The second constraint is refused and must not replace the first. If "1.0.0" took over, the
    // case "3.0.9" would pass.
    EXPECT_FALSE(client_->SetVersionConstraint(Profile, "1.0.0", TarkDbClient::VersionConstraintCallback()));
    EXPECT_TRUE(capture_.FindText("Object type Profile already inserted to version constraint map"));
    ASSERT_TRUE(StartWithin());
    ASSERT_TRUE(WaitUntil([&] { return client_->schema_gate_open(); }));
    // The schema answer may open the gate before the version is known, so the open gate is not
    // enough: the constraint needs the version answer as well.
    ASSERT_TRUE(GateAfter(kVersionLine, 1));
    std::atomic<int> done{0};
    // Container has no constraint and always stays, so the batch is never emptied. An emptied
    // batch would not call done, and the wait below would fail.
    client_->Modify({Flushes({Profile, Container})}, [&] { ++done; });
    ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
    const std::vector<int> expected = c.profile_passes ? std::vector<int>{Profile, Container} : std::vector<int>{Container};
    EXPECT_EQ(expected, BatchTypes(server_->modify_batches().at(0)));
    EXPECT_EQ(c.profile_passes ? std::vector<int>{} : std::vector<int>{Profile}, told);
    if (!c.profile_passes) {
      auto line = capture_.FindText("Version check fails for object Profile, server schema version = " +
                                    std::string(c.version) + ",object version = 3.1.0");
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(kova::log_level::kInfo, line->level);
      EXPECT_TRUE(capture_.FindText("Removing object type Profile from Modify due to version mismatch of object"));
    }
  }
}

TEST_F(SchemaTest, WithoutTheCheckNothingIsFiltered) {
  MakeServer();
  server_->SetSchemaVersion("0");
  MakeClient(Flags());
  // The constraint is accepted but not applied: version "0" falls short of "9.9.9", yet Profile
  // goes out, and so does 999.
  ASSERT_TRUE(client_->SetVersionConstraint(Profile, "9.9.9", TarkDbClient::VersionConstraintCallback()));
  ASSERT_TRUE(StartWithin());
  std::atomic<int> done{0};
  client_->Modify({Flushes({Profile, SmartnicDemux, 999})}, [&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  EXPECT_EQ((std::vector<int>{Profile, SmartnicDemux, 999}), BatchTypes(server_->modify_batches().at(0)));
  EXPECT_EQ(0u, server_->calls("GetSchema"));
}

// With default flags the client makes no schema calls of its own, so the scripted held answers go
// to the calls made here. The two kinds are tracked apart: a pending version call does not block a
// schema call.
TEST_F(SchemaTest, OneSchemaCallOfEachKindAtATime) {
  MakeServer();
  server_->SetSchema("tarkdb", kSchema217);
  server_->SetSchemaVersion("3.1.2");
  server_->Script("GetSchemaVersion", {Held()});
  server_->Script("GetSchema", {Held()});
  MakeClient(Flags());
  // Before the start the call is refused, and it must not count as pending, or the first call
  // after the start would be refused too.
  EXPECT_FALSE(client_->GetServerSchemaVersion([](const std::string&, const kova::rpc::Status&) {}));
  ASSERT_TRUE(StartWithin());

  std::mutex mutex;
  std::vector<std::string> answers;
  auto version = [&](const std::string& text, const kova::rpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(text + "/" + std::to_string(status.code));
  };
  auto schema = [&](const std::string& name, const std::string& text, const kova::rpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex);
    // Records the length rather than the text, so the failed call appears as ":0/13": no name, no
    // text, status 13.
    answers.push_back(name + ":" + std::to_string(text.size()) + "/" + std::to_string(status.code));
  };
  ASSERT_TRUE(client_->GetServerSchemaVersion(version));
  EXPECT_FALSE(client_->GetServerSchemaVersion(version));
  auto line = capture_.FindText("Response is still pending from the previous call to GetServerSchemaVersion");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(kova::log_level::kWarning, line->level);
  ASSERT_TRUE(client_->GetServerSchema(schema));
  EXPECT_FALSE(client_->GetServerSchema(schema));
  EXPECT_TRUE(capture_.FindText("Response is still pending from the previous call toGetServerSchema"));

  ASSERT_TRUE(WaitUntil([&] { return server_->held_calls("GetSchemaVersion") == 1; }));
  server_->ReleaseHeld("GetSchemaVersion", 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() == 1;
  }));
  // The wait above ends as soon as the callback has stored its answer, so the client must free the
  // slot before it runs the callback. The script held one answer only; this call is answered
  // without a release.
  ASSERT_TRUE(client_->GetServerSchemaVersion(version));
  ASSERT_TRUE(WaitUntil([&] { return server_->held_calls("GetSchema") == 1; }));
  server_->ReleaseHeld("GetSchema", 13);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ("3.1.2/0", answers[0]);
  // A failed call still answers, with what arrived (nothing).
  EXPECT_TRUE(std::find(answers.begin(), answers.end(), ":0/13") != answers.end());
}

TEST_F(SchemaTest, LateSchemaAnswersAfterTheClientWentTouchNothing) {
  Prepare(kSchema217, "3.1.2");
  server_->Script("GetSchema", {Held()});
  server_->Script("GetSchemaVersion", {Held()});
  ASSERT_TRUE(StartWithin());
  ASSERT_TRUE(WaitUntil([&] { return server_->held_calls("GetSchema") == 1 && server_->held_calls("GetSchemaVersion") == 1; }));
  // The server outlives the client here, so the held answers can still be released to observers
  // whose client is gone. Their log lines are the sign that they noticed.
  client_.reset();
  server_->ReleaseHeld("GetSchema", 0);
  server_->ReleaseHeld("GetSchemaVersion", 0);
  EXPECT_TRUE(WaitUntil([&] {
    return capture_.FindText("GetSchemaResponseObserver: TarkDbClient is already destroyed") &&
           capture_.FindText("GetSchemaVersionResponseObserver: TarkDbClient is already destroyed");
  }));
}

// The text is cut at semicolons and the last complete entry counts: in "A = 0; B = 5; C = 9 }"
// that is B, so the result is 5. A number too large for 32 bits ends at 2147483647.
TEST(SchemaTextTest, ObjectCountIsTheLastEntrysValue) {
  const struct {
    const char* text;
    int32_t count;  // 0: none
  } cases[] = {
      {kSchema217, 217},
      {"enum ObjectType { A = 0; B = 5;}", 5},            // no blank before the brace
      {"enum ObjectType { A = 0; B = 5; C = 9 }", 5},      // what follows the last ";" is no entry
      {"enum ObjectType {\n A = 0;\n B =\t12 [deprecated = true];\n}", 12},
      {"enum ObjectType { A = 0; B = 7;", 7},              // no closing brace: to the end
      {"message Y {}", 0},                                 // no marker
      {"enum ObjectType { A = 1 }", 0},                    // fewer than two chunks
      {"enum ObjectType { A = 1; B; }", 0},                // no "=" in the last entry
      {"enum ObjectType { A = 1; B = ; }", 0},             // nothing after it
      {"enum ObjectType { A = 1; B = x; }", 0},            // not a number
      {"enum ObjectType { A = 1; B = 0; }", 0},            // not above 0
      {"enum ObjectType { A = 1; B = -4; }", 0},
      {"enum ObjectType { A = 1; B = 99999999999; }", 2147483647},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto count = ObjectCountFromSchema(c.text);
    // No result is folded into 0, so a row with 0 would also accept a result that holds 0.
    EXPECT_EQ(c.count, count ? *count : 0) << c.text;
  }
}

// Every position must reach its counterpart on its own: "3.1.0" fails against "3.0.5" because 0 is
// below 5, although 1 is above 0. When one side runs out, the rest passes, and in "3..1" the empty
// chunk does not count as 0.
TEST(SchemaTextTest, VersionsCompareChunkByChunk) {
  const struct {
    const char* server;
    const char* required;
    bool reaches;
  } cases[] = {
      {"3.1.2", "3.1.0", true}, {"3.0.9", "3.1.0", false}, {"3.1.0", "3.0.5", false},  // position by position
      {"", "3.1.0", true},      {"0", "3.1.0", false},     {"3.1", "3.1.7", true},       // one runs out
      {"3.x.1", "3.1.0", false}, {"-1", "0", false},       {"99999999999", "2147483647", true},
      {"3..1", "3.1", true},    {"+4", "4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reaches, VersionReaches(c.server, c.required)) << c.server << " vs " << c.required;
  // Values beyond 32 bits stop at the limit instead of wrapping round, and a text without a
  // leading number gives 0.
  EXPECT_EQ(-2147483648LL, LeadingNumber("-99999999999"));
  EXPECT_EQ(0, LeadingNumber("x1"));
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova

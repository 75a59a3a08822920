// Monitor sessions against the fake server: registrations, reference-counted statements and
// where-clause updates as the server receives them, monitor ids, the Monitor calls of the
// sessions, delivery of updates and barriers, and what the end of a Monitor call does.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "tarkdb/tests/client_fixture.h"
#include "testing/common/manual_timer_factory.h"

namespace kova {
namespace tarkdb {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::FakeTarkDbServer;
using kova::testing::WaitUntil;
using Access = TarkDbClientTestAccess;

// Builds a single clause. The tests tell clauses apart by value alone, since WhereValues reads
// back nothing else.
WhereMsg Where(const std::string& field, const std::string& value) {
  WhereMsg where;
  where.set_field(field);
  where.set_value(value);
  return where;
}

// Wraps an object type and its clauses in the message ConfigureMonitor takes. The clauses are
// appended in the order given, and the order matters to callers that compare serialized bytes or
// read the values back with WhereValues.
MonitorStatementMsg Statement(int type, const std::vector<WhereMsg>& where = {}, bool flag = false) {
  MonitorStatementMsg statement;
  statement.mutable_statement()->set_object_type(static_cast<ObjectType>(type));
  for (const WhereMsg& clause : where) *statement.mutable_statement()->add_where() = clause;
  statement.set_flag(flag);
  return statement;
}

MonitorUpdateMsg Update(int type, const std::string& object) {
  MonitorUpdateMsg update;
  update.set_object_type(static_cast<ObjectType>(type));
  update.set_object(object);
  return update;
}

// Copies the updates in order into one response. The barrier submessage is created only on
// request, so with `barrier` false and no updates the result is an empty message.
MonitorResponseMsg Response(const std::vector<MonitorUpdateMsg>& updates, bool barrier) {
  MonitorResponseMsg response;
  for (const MonitorUpdateMsg& update : updates) *response.add_updates() = update;
  if (barrier) response.mutable_barrier()->set_barrier(true);
  return response;
}

// Returns the clause values in stored order, unsorted, so a test can see where a clause ended up
// after an edit.
std::vector<std::string> WhereValues(const MonitorStatementMsg& statement) {
  std::vector<std::string> values;
  for (const WhereMsg& where : statement.statement().where()) values.push_back(where.value());
  return values;
}

// What the modules saw, in order: "u<module>:<object>" and "b<module>".
// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool IsVersionFourText(const std::string& text) {
  // The length check comes first because the fixed indexes 14 and 19 below rely on it.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    // Rejects both kinds of mismatch in one comparison: a dash where a digit belongs, and a digit
    // where a dash belongs.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth group,
  // where the variant's leading bits 10 leave 8, 9, a or b as the possible digits.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// Records callback activity for the tests to check afterwards. Callbacks arrive on other threads
// while the test thread polls, so access to both lists goes through the mutex. The callbacks it
// hands out capture `this`, so the journal has to outlive any client that may still call them.
class Journal {
 public:
  MonitorUpdateCallback UpdateOf(uint32_t module) {
    return [this, module](const MonitorUpdateMsg& update) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("u" + std::to_string(module) + ":" + update.object());
      // The address is kept for identity comparison alone. The update belongs to the response
      // being delivered, so the pointer must not be dereferenced later.
      addresses_.push_back(&update);
    };
  }
  MonitorBarrierCallback BarrierOf(uint32_t module) {
    return [this, module] {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("b" + std::to_string(module));
    };
  }
  // Returns a copy, so the caller can go through it without the lock while further events arrive.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events of one module.
  std::vector<std::string> of(uint32_t module) const {
    std::vector<std::string> mine;
    const std::string id = std::to_string(module);
    // Goes through events(), which takes the lock itself. Locking here as well would deadlock,
    // because std::mutex is not recursive.
    for (const std::string& event : events()) {
      // Matches the whole module number, not a prefix. For module 1, "u1:p1" passes because a
      // colon follows the id and "b1" passes because it ends there, but "b12" fails both tests: it
      // is longer than two characters and its third one is '2'.
      if (event.compare(1, id.size(), id) == 0 && (event.size() == id.size() + 1 || event[id.size() + 1] == ':')) {
        mine.push_back(event);
      }
    }
    return mine;
  }
  size_t size() const { return events().size(); }
  std::vector<const MonitorUpdateMsg*> addresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<const MonitorUpdateMsg*> addresses_;
};

class MonitorTest : public ClientTest {
 protected:
  // A client with `flags`, connected to a fresh server.
  void Connect(Flags flags) {
    MakeServer();
    MakeClient(flags);
    ASSERT_TRUE(StartWithin());
  }
  // Counts the calls the server has recorded for the VDb. Ended calls stay in the count, which is
  // why tests wait for 2 after ending the first call.
  size_t MonitorCallsOf(uint32_t vdb_id) const {
    size_t n = 0;
    for (const auto& call : server_->monitor_calls()) n += call.request.vdb_id() == vdb_id ? 1 : 0;
    return n;
  }
  bool WaitMonitorCalls(uint32_t vdb_id, size_t n) {
    // Waits for at least n calls, so one too many does not show up here. Tests that need an exact
    // number check MonitorCallsOf or the size of monitor_calls() afterwards.
    return WaitUntil([&] { return MonitorCallsOf(vdb_id) >= n; });
  }
  // Scans forward and keeps the last match, so this is the request of the VDb's newest call. With
  // no call yet it returns a default message, so wait with WaitMonitorCalls first.
  MonitorRequestMsg LastMonitorRequest(uint32_t vdb_id) const {
    MonitorRequestMsg last;
    for (const auto& call : server_->monitor_calls()) {
      if (call.request.vdb_id() == vdb_id) last = call.request;
    }
    return last;
  }
  // Recognises a request that carries no change, whatever ids it holds. Fence uses this both to
  // find its own marker and to drop markers from its result.
  static bool IsFence(const ConfigureMonitorRequestMsg& request) {
    return request.add_size() == 0 && request.remove_size() == 0 && request.update_size() == 0;
  }
  // Sends an empty UpdateMonitor (which goes out while connected, the VDb having statements) and
  // waits for it: every ConfigureMonitor request made before it has arrived by then. Returns the
  // requests so far, fences left out.
  std::vector<ConfigureMonitorRequestMsg> Fence(uint16_t vdb_id) {
    // The fences already received are counted before a new one is sent. Otherwise the marker of an
    // earlier Fence would satisfy the wait at once and later requests could be missed.
    size_t fences = 0;
    for (const auto& request : server_->configure_requests()) fences += IsFence(request) ? 1 : 0;
    EXPECT_TRUE(client_->UpdateMonitor({}, vdb_id));
    std::vector<ConfigureMonitorRequestMsg> requests;
    EXPECT_TRUE(WaitUntil([&] {
      // The snapshot that contains the new fence is the one returned, so the list and the end of
      // the wait belong together. It is not filtered by VDb.
      requests = server_->configure_requests();
      size_t now = 0;
      for (const auto& request : requests) now += IsFence(request) ? 1 : 0;
      return now > fences;
    }));
    requests.erase(std::remove_if(requests.begin(), requests.end(), IsFence), requests.end());
    return requests;
  }
  Journal journal_;
};

// Runs without a server: registration and session bookkeeping work on the client's own tables. Log
// lines accumulate over the test, so the later counts include what earlier steps logged.
TEST_F(MonitorTest, RegistrationsNeedASessionExceptOnVDbOne) {
  MakeClient(Flags());
  EXPECT_TRUE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 1));
  EXPECT_FALSE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 7));
  auto line = capture_.FindTag("TDB103");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ("Unable to find monitor session for vdb_id 7", line->text);
  EXPECT_EQ(kova::log_level::kError, line->level);

  // Same module and same VDb again: the first registration stays and the second is refused,
  // reported at debug level without a tag, unlike the missing session above.
  EXPECT_FALSE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 1));
  auto duplicate = capture_.FindText("TarkDbClient already has a callback registered formodule_id: 3");
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(kova::log_level::kDebug, duplicate->level);
  EXPECT_EQ("", duplicate->tag);

  // A module whose barrier slot is taken keeps the update callback stored on the way.
  Access::add_barrier_only(*client_, 1, 4);
  EXPECT_FALSE(client_->RegisterMonitorCallback(4, journal_.UpdateOf(4), journal_.BarrierOf(4), 1));
  EXPECT_TRUE(capture_.FindText("TarkDbClient already has a barrier callbackregistered for module_id: 4"));
  // The second attempt now stops at the update callback, which the first one stored before it
  // failed on the barrier. The count of one below shows that the first attempt got past that
  // check.
  EXPECT_FALSE(client_->RegisterMonitorCallback(4, journal_.UpdateOf(4), journal_.BarrierOf(4), 1));
  EXPECT_EQ(1u, capture_.CountText("TarkDbClient already has a callback registered formodule_id: 4"));

  EXPECT_TRUE(client_->AddMonitorSession(7));
  EXPECT_FALSE(client_->AddMonitorSession(7));
  auto exists = capture_.FindTag("TDB104");
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ("An existing monitor session for vdb_id 7 already exists", exists->text);
  EXPECT_TRUE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 7));

  // VDb 1 has callbacks but no session: nothing is dropped.
  EXPECT_FALSE(client_->RemoveMonitorSession(1));
  // One line came from registering on VDb 7 before it had a session, the other from the removal
  // just tried on VDb 1.
  EXPECT_EQ(2u, capture_.CountText("Unable to find monitor session for vdb_id"));
  EXPECT_TRUE(capture_.FindText("Unable to find monitor session for vdb_id 1"));
  // Still refused as a duplicate, which shows that the failed removal left VDb 1's callbacks in
  // place.
  EXPECT_FALSE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 1));

  EXPECT_TRUE(client_->RemoveMonitorSession(7));
  EXPECT_FALSE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 7));
  EXPECT_TRUE(client_->AddMonitorSession(7));
  // Module 3 was registered on VDb 7 before the session was removed. That it can register again
  // shows that removing a session drops its callbacks, and a new session starts with none.
  EXPECT_TRUE(client_->RegisterMonitorCallback(3, journal_.UpdateOf(3), journal_.BarrierOf(3), 7));
}

TEST_F(MonitorTest, EnableMonitorSessionCreationNeedsTheConnection) {
  MakeServer();
  MakeClient(Flags());
  ASSERT_TRUE(client_->AddMonitorSession(5));
  ASSERT_TRUE(client_->AddMonitorSession(6));
  // Refused because there is no connection yet, and the refusal leaves no trace: the start that
  // follows opens no call for sessions 5 and 6.
  EXPECT_FALSE(client_->EnableMonitorSessionCreation());
  ASSERT_TRUE(StartWithin());
  // The flag stayed off: CONNECTED set nothing up. A session added now starts at once.
  ASSERT_TRUE(client_->AddMonitorSession(9));
  ASSERT_TRUE(WaitMonitorCalls(9, 1));
  EXPECT_EQ(1u, server_->monitor_calls().size());

  EXPECT_TRUE(client_->EnableMonitorSessionCreation());
  // Enabling starts a call for each existing session, including 9, which already had one: 1
  // earlier call plus those of 5, 6 and 9 makes 4.
  ASSERT_TRUE(WaitUntil([&] { return server_->monitor_calls().size() == 4; }));
  // Enabling a second time succeeds but starts nothing. Session 10 serves as the marker: once its
  // call has arrived, the counts for 5, 6 and 9 must be what they were.
  EXPECT_TRUE(client_->EnableMonitorSessionCreation());
  ASSERT_TRUE(client_->AddMonitorSession(10));
  ASSERT_TRUE(WaitMonitorCalls(10, 1));
  EXPECT_EQ(1u, MonitorCallsOf(5));
  EXPECT_EQ(1u, MonitorCallsOf(6));
  EXPECT_EQ(2u, MonitorCallsOf(9));
}

TEST_F(MonitorTest, SharedStatementGoesOutOnceAndLeavesWithItsLastModule) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  const MonitorStatementMsg profile = Statement(Profile, {Where("name", "a")});

  ASSERT_TRUE(client_->ConfigureMonitor({profile}, {}, 1, 1));
  // Module 2 asks for an identical statement, so it joins the module set of the type and no second
  // request goes out. The fence that follows shows one request for both calls.
  ASSERT_TRUE(client_->ConfigureMonitor({profile}, {}, 2, 1));
  auto requests = Fence(1);
  ASSERT_EQ(1u, requests.size());
  ASSERT_EQ(1, requests[0].add_size());
  EXPECT_EQ(0, requests[0].remove_size());
  EXPECT_EQ(profile.SerializeAsString(), requests[0].add(0).SerializeAsString());
  EXPECT_EQ(LastMonitorRequest(1).monitor_id(), requests[0].monitor_id());
  EXPECT_EQ(1u, requests[0].vdb_id());
  EXPECT_EQ((std::set<uint32_t>{1, 2}), Access::modules(*client_, 1, Profile));

  // Two empty lists: true, nothing sent.
  EXPECT_TRUE(client_->ConfigureMonitor({}, {}, 1, 1));
  EXPECT_EQ(1u, Fence(1).size());

  ASSERT_TRUE(client_->ConfigureMonitor({}, {profile}, 1, 1));
  // Module 2 still holds the statement, so the removal by module 1 changes the client's table but
  // sends nothing: the count stays at the one request that added it.
  EXPECT_EQ(1u, Fence(1).size());
  EXPECT_EQ((std::set<uint32_t>{2}), Access::modules(*client_, 1, Profile));
  ASSERT_TRUE(client_->ConfigureMonitor({}, {profile}, 2, 1));
  // Waits on the request itself instead of using Fence. The VDb has no statements left, and an
  // empty UpdateMonitor goes out only for a VDb that has some.
  ASSERT_TRUE(WaitUntil([&] { return server_->configure_requests().back().remove_size() == 1; }));
  EXPECT_EQ(profile.SerializeAsString(), server_->configure_requests().back().remove(0).SerializeAsString());
  EXPECT_TRUE(Access::statements(*client_, 1).empty());
  EXPECT_TRUE(Access::modules(*client_, 1, Profile).empty());
}

TEST_F(MonitorTest, EveryFailureOfConfigureMonitorHasItsTag) {
  const MonitorStatementMsg profile = Statement(Profile, {Where("name", "a")});
  MonitorStatementMsg bare;
  // Has a flag but no inner StatementMsg, which is what TDB105 checks for on both the add and the
  // remove side.
  bare.set_flag(true);
  // One refused call with the log line it must produce. `before` is optional and damages the
  // client's module tables through the test access, to reach states that the public calls here do
  // not produce.
  struct Case {
    const char* name;
    std::function<void(TarkDbClient&)> before;
    std::list<MonitorStatementMsg> add;
    std::list<MonitorStatementMsg> remove;
    uint32_t module;
    uint16_t vdb;
    const char* tag;
    const char* text;
  };
  const Case cases[] = {
      {"add without statement", nullptr, {bare}, {}, 1, 1, "TDB105", "MonitorStatementMsg is missing StatementMsg"},
      {"remove without statement", nullptr, {}, {bare}, 1, 1, "TDB105", "MonitorStatementMsg is missing StatementMsg"},
      {"remove on a VDb without statements", nullptr, {}, {profile}, 1, 5, "TDB106",
       "No existing monitor found for the given vdb_id 5"},
      {"remove of an unmonitored type", nullptr, {}, {Statement(Container)}, 1, 1, "TDB107",
       "No existing monitor found for the given object type: Container"},
      {"remove differing in the flag", nullptr, {}, {Statement(Profile, {Where("name", "a")}, true)}, 1, 1, "TDB108",
       "MonitorStatementMsg for object_type: Profile does not match any existing monitor"},
      {"remove without module table", [](TarkDbClient& c) { Access::drop_modules(c, 1); }, {}, {profile}, 1, 1,
       "TDB109", "No module ids found for the given vdb_id 1"},
      {"remove without module set", [](TarkDbClient& c) { Access::drop_module_set(c, 1, Profile); }, {}, {profile}, 1,
       1, "TDB110", "No module ids associated with the given object type: Profile"},
      {"remove by another module", nullptr, {}, {profile}, 9, 1, "TDB110",
       "No module id 9 associated with the given object type: Profile"},
      {"add differing in a where clause", nullptr, {Statement(Profile, {Where("name", "b")})}, {}, 2, 1, "TDB111",
       "An existing monitor for the object type: Profile with different MonitorStatementMsg already exists"},
      {"add differing in the flag", nullptr, {Statement(Profile, {Where("name", "a")}, true)}, {}, 2, 1, "TDB111",
       "An existing monitor for the object type: Profile with different MonitorStatementMsg already exists"},
      {"VDb without session", nullptr, {profile}, {}, 1, 8, "TDB103", "Unable to find monitor session for vdb_id 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because some cases tear its tables down. The shared start is
    // module 1 holding Profile with name "a" on VDb 1, and a session on VDb 5 that has no
    // statements.
    MakeClient(Flags());
    ASSERT_TRUE(client_->AddMonitorSession(5));
    ASSERT_TRUE(client_->ConfigureMonitor({profile}, {}, 1, 1));
    if (c.before) c.before(*client_);
    // Cleared after the set-up so that the tag found below can come only from the call under test.
    capture_.Clear();
    EXPECT_FALSE(client_->ConfigureMonitor(c.add, c.remove, c.module, c.vdb));
    auto line = capture_.FindTag(c.tag);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(c.text, line->text);
    EXPECT_EQ(kova::log_level::kError, line->level);
    // A refused addition does not add its module.
    EXPECT_EQ(0u, Access::modules(*client_, 1, Profile).count(2));
  }
}

TEST_F(MonitorTest, AFailingStatementKeepsTheOnesBeforeItAndSendsNothing) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  MonitorStatementMsg bare;
  // Statements are handled in list order. The first two are entered in the table before the third
  // fails for lack of a StatementMsg. The call returns false without undoing them and without
  // sending a request.
  EXPECT_FALSE(client_->ConfigureMonitor({Statement(Profile), Statement(Container), bare}, {}, 1, 1));
  EXPECT_TRUE(Fence(1).empty());
  auto statements = Access::statements(*client_, 1);
  EXPECT_EQ(2u, statements.size());
  EXPECT_EQ(1u, statements.count(Profile));
  EXPECT_EQ(1u, statements.count(Container));
}

TEST_F(MonitorTest, StatementsMadeWhileDisconnectedGoOutWithTheMonitorRequest) {
  MakeServer();
  MakeClient({true, true, false});
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile), Statement(GlobalConfig)}, {}, 1, 1));
  // Both calls run before the client is started and change only the table. GlobalConfig is added
  // and removed again, so the request sent on connecting carries Profile alone.
  ASSERT_TRUE(client_->ConfigureMonitor({}, {Statement(GlobalConfig)}, 1, 1));
  ASSERT_TRUE(StartWithin());
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  const MonitorRequestMsg request = LastMonitorRequest(1);
  ASSERT_EQ(1, request.statements_size());
  EXPECT_EQ(Statement(Profile).SerializeAsString(), request.statements(0).SerializeAsString());
  // The statements already travelled in the Monitor request, so they must not be sent a second
  // time through ConfigureMonitor.
  EXPECT_TRUE(Fence(1).empty());
}

TEST_F(MonitorTest, UpdateMonitorEditsWhereClausesAllOrNothing) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  const WhereMsg w1 = Where("f", "w1"), w2 = Where("f", "w2"), w3 = Where("f", "w3"), w4 = Where("f", "w4");
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile, {w1, w2, w3}), Statement(Container, {w1})}, {}, 1, 1));

  MonitorStatementUpdateMsg remove_first;
  remove_first.set_object_type(Profile);
  *remove_first.add_remove_where() = w1;
  ASSERT_TRUE(client_->UpdateMonitor({remove_first}, 1));
  auto requests = Fence(1);
  ASSERT_EQ(1, requests.back().update_size());
  EXPECT_EQ(remove_first.SerializeAsString(), requests.back().update(0).SerializeAsString());
  // The last clause takes the removed one's place; the whole table goes out with the next call.
  ASSERT_TRUE(server_->EndMonitor(1, kova::rpc::Status::INVALID_ARGUMENT));
  // The second call is a way to look at the client's table from outside: its request carries the
  // statements as they stand after the edit.
  ASSERT_TRUE(WaitMonitorCalls(1, 2));
  MonitorRequestMsg monitor = LastMonitorRequest(1);
  for (const auto& statement : monitor.statements()) {
    if (statement.statement().object_type() == Profile) {
      // Removing w1 from w1, w2, w3 moves w3 into the first slot and leaves w2 where it was, so
      // clause order is not kept across a removal.
      EXPECT_EQ((std::vector<std::string>{"w3", "w2"}), WhereValues(statement));
    }
  }

  struct Case {
    const char* name;
    std::list<MonitorStatementUpdateMsg> updates;
    const char* tag;
    const char* text;
  };
  MonitorStatementUpdateMsg add_w4;  // valid on its own: must not stay applied below
  add_w4.set_object_type(Container);
  *add_w4.add_add_where() = w4;
  MonitorStatementUpdateMsg absent;
  absent.set_object_type(Profile);
  *absent.add_remove_where() = w1;
  MonitorStatementUpdateMsg duplicate;
  duplicate.set_object_type(Profile);
  *duplicate.add_add_where() = w2;
  MonitorStatementUpdateMsg unmonitored;
  unmonitored.set_object_type(GlobalConfig);
  // In each case a valid update of Container comes first and a bad update second. If updates were
  // applied as they were read, w4 would remain in the Container statement after the refusal.
  const Case cases[] = {
      {"absent clause", {add_w4, absent}, "TDB113", "Where clause (field: \"f\" value: \"w1\") for the object type: Profile not found"},
      {"duplicate clause", {add_w4, duplicate}, "TDB114",
       "Existing where clause (field: \"f\" value: \"w2\") for the object type: Profile already exists"},
      {"unmonitored type", {add_w4, unmonitored}, "TDB112", "Monitor for the object type: GlobalConfig not found"},
  };
  // Holds the serialized statement of each type, so comparing it after a refused call covers
  // clause order and flags as well as which types are present.
  const auto tables = Access::statements(*client_, 1);
  const size_t sent = Fence(1).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    EXPECT_FALSE(client_->UpdateMonitor(c.updates, 1));
    auto line = capture_.FindTag(c.tag);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(c.text, line->text);
    EXPECT_EQ(tables, Access::statements(*client_, 1));
  }
  // Nothing went out for the refused calls.
  EXPECT_EQ(sent, Fence(1).size());

  // Two updates of one type in one call: each starts from the table, the later one wins.
  MonitorStatementUpdateMsg add_w5 = add_w4, add_w6 = add_w4;
  add_w5.mutable_add_where(0)->set_value("w5");
  add_w6.mutable_add_where(0)->set_value("w6");
  ASSERT_TRUE(client_->UpdateMonitor({add_w5, add_w6}, 1));
  MonitorStatementMsg container;
  container.ParseFromString(Access::statements(*client_, 1).at(Container));
  // Both updates start from a Container that holds just w1. The first yields w1, w5 and the second
  // w1, w6. The second result replaces the first, so w5 is lost in the client's table.
  EXPECT_EQ((std::vector<std::string>{"w1", "w6"}), WhereValues(container));
  requests = Fence(1);
  // The request still lists both updates as given, although the table keeps the result of the last
  // one.
  EXPECT_EQ(2, requests.back().update_size());

  // An empty list sends only the ids.
  const ConfigureMonitorRequestMsg fence = server_->configure_requests().back();
  EXPECT_EQ(LastMonitorRequest(1).monitor_id(), fence.monitor_id());
  EXPECT_EQ(1u, fence.vdb_id());
  // Comparing the bytes with a message that has just the two ids set shows that no other field was
  // filled in.
  ConfigureMonitorRequestMsg only_ids;
  only_ids.set_monitor_id(fence.monitor_id());
  only_ids.set_vdb_id(1);
  EXPECT_EQ(only_ids.SerializeAsString(), fence.SerializeAsString());
}

// Takes one client through four calls on VDb 1: the first, one after a reconnection, and one after
// each of the two restart codes. The id must survive the reconnection and change after each code.
TEST_F(MonitorTest, MonitorIdsAreVersionFourAndChangeOnlyOnRestartCodes) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  const std::string first = LastMonitorRequest(1).monitor_id();
  EXPECT_TRUE(IsVersionFourText(first)) << first;

  // Stopping the server drops the connection without a restart code, so the client opens its next
  // call under the id it already had.
  server_->Stop();
  server_->Start();
  ASSERT_TRUE(WaitMonitorCalls(1, 2));
  EXPECT_EQ(first, LastMonitorRequest(1).monitor_id());

  ASSERT_TRUE(server_->EndMonitor(1, kova::rpc::Status::INVALID_ARGUMENT));
  ASSERT_TRUE(WaitMonitorCalls(1, 3));
  const std::string second = LastMonitorRequest(1).monitor_id();
  EXPECT_NE(first, second);
  EXPECT_TRUE(IsVersionFourText(second)) << second;
  ASSERT_TRUE(server_->EndMonitor(1, kova::rpc::Status::INTERNAL));
  ASSERT_TRUE(WaitMonitorCalls(1, 4));
  EXPECT_NE(second, LastMonitorRequest(1).monitor_id());
  EXPECT_TRUE(IsVersionFourText(LastMonitorRequest(1).monitor_id()));
}

TEST_F(MonitorTest, SetupMonitorsStartsACallPerSession) {
  struct Case {
    const char* name;
    bool default_session;
    std::vector<uint16_t> sessions;
    std::vector<uint32_t> calls;  // VDbs with a Monitor call after CONNECTED
  };
  const Case cases[] = {
      {"default session", true, {}, {1}},
      {"no default session", false, {}, {}},
      {"sessions 5 and 6 only", true, {5, 6}, {5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client goes before the server it is connected to, and both are rebuilt so that no call
    // of an earlier case is counted.
    client_.reset();
    server_.reset();
    MakeServer();
    MakeClient({c.default_session, true, false});
    for (uint16_t vdb : c.sessions) ASSERT_TRUE(client_->AddMonitorSession(vdb));
    ASSERT_TRUE(StartWithin());
    // A session added now starts its own call at once: the calls of CONNECTED came before it.
    ASSERT_TRUE(client_->AddMonitorSession(99));
    ASSERT_TRUE(WaitMonitorCalls(99, 1));
    std::vector<uint32_t> vdbs;
    for (const auto& call : server_->monitor_calls()) {
      if (call.request.vdb_id() != 99) vdbs.push_back(call.request.vdb_id());
    }
    // The order in which sessions get their calls is not part of what is tested, so the VDbs are
    // sorted before comparing.
    std::sort(vdbs.begin(), vdbs.end());
    EXPECT_EQ(c.calls, vdbs);
    // Sessions without statements still got their call.
    for (const auto& call : server_->monitor_calls()) EXPECT_EQ(0, call.request.statements_size());
    // The default session on VDb 1 comes into being only when the flag asks for it and no session
    // was added by hand. With 5 and 6 added, the flag has no effect.
    EXPECT_EQ(c.default_session && c.sessions.empty(), Access::has_session(*client_, 1));
  }
}

TEST_F(MonitorTest, UpdatesReachTheirModulesInOrderThenOneBarrier) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  for (uint32_t module : {1, 2, 3, 4}) {
    ASSERT_TRUE(client_->RegisterMonitorCallback(module, journal_.UpdateOf(module), journal_.BarrierOf(module), 1));
  }
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 1, 1));
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 2, 1));
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Container)}, {}, 3, 1));  // module 4 asks for nothing
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Container)}, {}, 5, 1));  // module 5 has no callbacks

  ASSERT_TRUE(server_->SendMonitor(
      1, Response({Update(Profile, "p1"), Update(Profile, "p2"), Update(Profile, "p3"), Update(GlobalConfig, "g")},
                  true)));
  // Modules 1 and 2 each get three updates and one barrier, which makes 8. The GlobalConfig update
  // reaches nobody because no module asked for that type, and modules 3 and 4 get no barrier
  // because they got no update.
  ASSERT_TRUE(WaitUntil([&] { return journal_.size() == 8; }));
  for (uint32_t module : {1, 2}) {
    const std::string m = std::to_string(module);
    EXPECT_EQ((std::vector<std::string>{"u" + m + ":p1", "u" + m + ":p2", "u" + m + ":p3", "b" + m}),
              journal_.of(module));
  }
  // Every module got the very update object of the response.
  auto addresses = journal_.addresses();
  ASSERT_EQ(6u, addresses.size());
  std::set<const MonitorUpdateMsg*> distinct(addresses.begin(), addresses.end());
  // Six deliveries but three distinct addresses: modules 1 and 2 were handed the same objects, not
  // a copy each.
  EXPECT_EQ(3u, distinct.size());

  // A barrier after no update, and a second one in a row, reach nobody.
  ASSERT_TRUE(server_->SendMonitor(1, Response({}, true)));
  ASSERT_TRUE(server_->SendMonitor(1, Response({Update(Container, "c")}, false)));
  // The 9th event is the Container update. The barrier sent just before it added nothing, since
  // the earlier barrier had already emptied the pending set.
  ASSERT_TRUE(WaitUntil([&] { return journal_.size() == 9; }));
  EXPECT_EQ((std::vector<std::string>{"u3:c"}), journal_.of(3));
  EXPECT_TRUE(journal_.of(4).empty());
  // Module 5 was passed over and not made pending.
  EXPECT_EQ((std::set<uint32_t>{3}), Access::pending_barriers(*client_, 1));

  // The pending set survives a reconnection.
  server_->Stop();
  server_->Start();
  ASSERT_TRUE(WaitMonitorCalls(1, 2));
  ASSERT_TRUE(server_->SendMonitor(1, Response({}, true)));
  // The 10th event is the barrier module 3 was still owed from before the server was restarted.
  ASSERT_TRUE(WaitUntil([&] { return journal_.size() == 10; }));
  EXPECT_EQ((std::vector<std::string>{"u3:c", "b3"}), journal_.of(3));
  EXPECT_TRUE(Access::pending_barriers(*client_, 1).empty());
  EXPECT_TRUE(journal_.of(4).empty());
}

TEST_F(MonitorTest, AThrowingCallbackEndsTheResponseAndTheCall) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  ASSERT_TRUE(client_->RegisterMonitorCallback(
      1,
      [this](const MonitorUpdateMsg& update) {
        // The event is journalled before the throw, so the journal shows that the callback was
        // entered for "boom" and would also show it for "never".
        journal_.UpdateOf(1)(update);
        if (update.object() == "boom") throw std::runtime_error("module failed");
      },
      journal_.BarrierOf(1), 1));
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 1, 1));
  ASSERT_TRUE(server_->SendMonitor(1, Response({Update(Profile, "boom"), Update(Profile, "never")}, true)));
  // This line marks the point where the exception has been dealt with. The journal and the pending
  // set are checked after it, since delivery runs on another thread.
  ASSERT_TRUE(WaitUntil([&] { return capture_.FindTag("errorCode:RPC101").has_value(); }));
  EXPECT_EQ((std::vector<std::string>{"u1:boom"}), journal_.events());
  // The module whose callback threw is not left waiting for a barrier, and the barrier in the same
  // response was not delivered either.
  EXPECT_EQ((std::set<uint32_t>{}), Access::pending_barriers(*client_, 1));
  EXPECT_EQ(1u, MonitorCallsOf(1));
  // No new call until the next CONNECTED, which keeps the id.
  const std::string id = LastMonitorRequest(1).monitor_id();
  server_->Stop();
  server_->Start();
  ASSERT_TRUE(WaitMonitorCalls(1, 2));
  EXPECT_EQ(id, LastMonitorRequest(1).monitor_id());
}

TEST_F(MonitorTest, TheEndOfAMonitorCallActsByItsCode) {
  // Expected outcome per ending code. A negative code is not sent as a status: it selects the
  // branch that stops and restarts the server.
  struct Case {
    const char* name;
    int code;
    bool new_call_at_once;
    bool new_id;
    bool session_kept;
  };
  const Case cases[] = {
      {"INVALID_ARGUMENT", kova::rpc::Status::INVALID_ARGUMENT, true, true, true},
      {"ABORTED", kova::rpc::Status::ABORTED, false, false, false},
      {"INTERNAL", kova::rpc::Status::INTERNAL, true, true, true},
      {"SUCCESS", 0, false, false, true},
      {"UNAVAILABLE", 13, false, false, true},
      // The connection drops: the call ends with 53 on the client's side.
      {"connection lost", -1, false, false, true},
  };
  // Outside the loop: a client of an earlier case may still be going away.
  std::mutex mutex;
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset();
    server_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.clear();
    }
    MakeServer();
    MakeClient({false, true, false});
    client_->AddChannelStatusCallback([&](bool up) {
      std::lock_guard<std::mutex> lock(mutex);
      // Each channel event is tagged with the number of Monitor calls the server had seen by then,
      // which lets the INTERNAL case below prove the order of events.
      seen.push_back(std::string(up ? "up@" : "down@") + std::to_string(MonitorCallsOf(5)));
    });
    ASSERT_TRUE(client_->AddMonitorSession(5));
    ASSERT_TRUE(client_->RegisterMonitorCallback(1, journal_.UpdateOf(1), journal_.BarrierOf(1), 5));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 1, 5));
    ASSERT_TRUE(StartWithin());
    ASSERT_TRUE(WaitMonitorCalls(5, 1));
    const MonitorRequestMsg first = LastMonitorRequest(5);
    ASSERT_EQ(1, first.statements_size());
    size_t seen_before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The entries so far belong to the first connection. Remembering their number lets the
      // INTERNAL check look at what came after the call was ended.
      seen_before = seen.size();
    }

    if (c.code < 0) {
      server_->Stop();
      server_->Start();
      ASSERT_TRUE(WaitMonitorCalls(5, 2));
    } else if (!server_->EndMonitor(5, c.code)) {
      ADD_FAILURE() << "no open call";
    } else if (c.new_call_at_once) {
      ASSERT_TRUE(WaitMonitorCalls(5, 2));
    } else {
      // Settled once the call's end reached the client (ABORTED drops the session).
      ASSERT_TRUE(client_->AddMonitorSession(98));
      ASSERT_TRUE(WaitMonitorCalls(98, 1));
      ASSERT_TRUE(WaitUntil([&] { return Access::has_session(*client_, 5) == c.session_kept; }));
      EXPECT_EQ(1u, MonitorCallsOf(5));
    }
    EXPECT_EQ(c.session_kept, Access::has_session(*client_, 5));
    if (!c.session_kept) {
      // ABORTED removes the session together with its statements, so a registration is refused as
      // for a VDb that was never added. The remaining checks need a second call and are skipped.
      EXPECT_FALSE(client_->RegisterMonitorCallback(2, journal_.UpdateOf(2), journal_.BarrierOf(2), 5));
      EXPECT_TRUE(Access::statements(*client_, 5).empty());
      continue;
    }
    if (c.code == kova::rpc::Status::INTERNAL) {
      std::lock_guard<std::mutex> lock(mutex);
      // Down and up before the new request.
      EXPECT_EQ((std::vector<std::string>{"down@1", "up@1"}),
                std::vector<std::string>(seen.begin() + seen_before, seen.end()));
    }
    // Covers SUCCESS and UNAVAILABLE, which leave the session without a call. The lost connection
    // has already had its restart above.
    if (!c.new_call_at_once && c.code >= 0) {
      // The next CONNECTED starts it again with the same id.
      server_->Stop();
      server_->Start();
      ASSERT_TRUE(WaitMonitorCalls(5, 2));
    }
    const MonitorRequestMsg second = LastMonitorRequest(5);
    EXPECT_EQ(c.new_id, first.monitor_id() != second.monitor_id());
    // The session's statements outlive the call, so the second request repeats them without
    // another ConfigureMonitor, whether or not the id changed.
    ASSERT_EQ(1, second.statements_size());
    EXPECT_EQ(first.statements(0).SerializeAsString(), second.statements(0).SerializeAsString());
  }
}

// A server that keeps refusing the Monitor call sees it again on the client's back-off, per VDb,
// never in a loop; a response starts the VDb's back-off over.
TEST_F(MonitorTest, RefusedMonitorCallsRestartOnTheBackOffSchedule) {
  kova::testing::ManualTimerFactory timers;
  // The client uses `timers`, a local, while client_ itself belongs to the fixture and would live
  // longer. Locals are destroyed in reverse order, so this guard, declared after the factory,
  // releases the client before the factory goes.
  struct ClientGoesFirst {
    boost::shared_ptr<TarkDbClient>& client;
    ~ClientGoesFirst() { client.reset(); }
  } goes_first{client_};
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  // Replaced after the first call is open and before any call is refused, so the restarts below
  // are armed on the manual clock.
  Access::use_timers(*client_, timers);
  ASSERT_TRUE(client_->AddMonitorSession(5));
  ASSERT_TRUE(WaitMonitorCalls(5, 1));

  // Ends the VDb's open call with `code`; returns the delay of the restart it arms, in ms.
  auto refuse = [&](uint16_t vdb, int code) -> long {
    const size_t armed = timers.Schedules().size();
    const size_t calls = MonitorCallsOf(vdb);
    const std::string id = LastMonitorRequest(vdb).monitor_id();
    EXPECT_TRUE(server_->EndMonitor(vdb, code));
    // Waits for a new entry in the schedule history, which shows that the end of the call has
    // reached the client. The -1 for a timeout matches none of the expected delays, so the
    // caller's comparison fails.
    if (!WaitUntil([&] { return timers.Schedules().size() > armed; })) return -1;
    const long delay = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timers.Schedules().back().delay).count());
    // Nothing goes out before the delay has passed.
    timers.Advance(std::chrono::milliseconds(delay - 1));
    EXPECT_EQ(calls, MonitorCallsOf(vdb));
    timers.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(WaitMonitorCalls(vdb, calls + 1));
    EXPECT_NE(id, LastMonitorRequest(vdb).monitor_id());
    return delay;
  };
  // The delay doubles from 100 and is capped at 5000: after 3200 the next step would be 6400, so
  // 5000 is used and then repeated.
  const long expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  int round = 0;
  for (long delay : expected) {
    SCOPED_TRACE(round);
    // Round 0 uses INVALID_ARGUMENT, round 1 INTERNAL, and so on. The series still doubles without
    // a break, so both codes advance the same back-off.
    const int code = round++ % 2 ? kova::rpc::Status::INTERNAL : kova::rpc::Status::INVALID_ARGUMENT;
    ASSERT_EQ(delay, refuse(1, code));
  }
  // Each VDb has its own back-off.
  EXPECT_EQ(100, refuse(5, kova::rpc::Status::INVALID_ARGUMENT));
  EXPECT_EQ(200, refuse(5, kova::rpc::Status::INTERNAL));
  // An accepted call starts the back-off over.
  ASSERT_TRUE(server_->SendMonitor(1, Response({}, true)));
  EXPECT_EQ(100, refuse(1, kova::rpc::Status::INVALID_ARGUMENT));
  // A session removed meanwhile is not restarted.
  ASSERT_TRUE(server_->EndMonitor(5, kova::rpc::Status::INVALID_ARGUMENT));
  // The restarts armed earlier have fired by now, so a count of 1 means that the timer for VDb 5
  // is the one waiting.
  ASSERT_TRUE(WaitUntil([&] { return timers.ArmedCount() == 1; }));
  ASSERT_TRUE(client_->RemoveMonitorSession(5));
  // Removing the session cancels its pending restart at once. The timer does not stay armed to
  // find the session gone later.
  EXPECT_EQ(0u, timers.ArmedCount());
}

TEST_F(MonitorTest, ADestroyedClientOnlyLogsLateResponses) {
  Connect({true, true, false});
  ASSERT_TRUE(WaitMonitorCalls(1, 1));
  ASSERT_TRUE(client_->RegisterMonitorCallback(1, journal_.UpdateOf(1), journal_.BarrierOf(1), 1));
  ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 1, 1));
  // The provider's dispatcher may still run an observer: the client goes while calls are open.
  client_.reset();
  // The results of both calls are ignored, because the call may or may not still be open on the
  // server once the client has gone.
  server_->SendMonitor(1, Response({Update(Profile, "late")}, true));
  server_->EndMonitor(1, kova::rpc::Status::INVALID_ARGUMENT);
  // At least one line is enough: the response and the end of the call can each reach the observer,
  // and how many do depends on timing.
  EXPECT_TRUE(WaitUntil(
      [&] { return capture_.CountText("MonitorResponseObserver: TarkDbClient is already destroyed") >= 1; }));
  EXPECT_TRUE(journal_.events().empty());
  // INVALID_ARGUMENT would make a living client open a new call. The count of one shows that
  // nothing restarts after the client is gone.
  EXPECT_EQ(1u, server_->monitor_calls().size());
}

// Several VDbs deliver at once on the dispatcher's threads; each response is delivered whole
// under the client lock, one at a time.
TEST_F(MonitorTest, ConcurrentDeliveriesOnSeveralVDbs) {
  Connect({false, true, false});
  const uint16_t vdbs[] = {2, 3, 4, 5};
  const int responses = 50;
  // Number of update callbacks running at this moment. It is shared by the four VDbs, so it can
  // exceed 1 only if two deliveries overlap.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> updates{0};
  std::atomic<int> barriers{0};
  for (uint16_t vdb : vdbs) {
    ASSERT_TRUE(client_->AddMonitorSession(vdb));
    ASSERT_TRUE(client_->RegisterMonitorCallback(
        7,
        [&](const MonitorUpdateMsg&) {
          // fetch_add returns the value from before the increment, so anything but 0 means another
          // callback was already inside. The flag is set once and never cleared, so a single
          // overlap is enough to fail the test.
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++updates;
          inside.fetch_sub(1);
        },
        [&] { ++barriers; }, vdb));
    ASSERT_TRUE(client_->ConfigureMonitor({Statement(Profile)}, {}, 7, vdb));
  }
  for (uint16_t vdb : vdbs) ASSERT_TRUE(WaitMonitorCalls(vdb, 1));
  std::vector<std::thread> senders;
  for (uint16_t vdb : vdbs) {
    // The VDb is captured by value because the loop variable is gone before the thread may have
    // read it. The other captures are locals that outlive the join.
    senders.emplace_back([&, vdb] {
      for (int i = 0; i < responses; ++i) server_->SendMonitor(vdb, Response({Update(Profile, "x"), Update(Profile, "y")}, true));
    });
  }
  for (auto& sender : senders) sender.join();
  // 4 VDbs with 50 responses each give 200 barriers, and with two updates per response 400
  // updates.
  const int total = static_cast<int>(sizeof(vdbs) / sizeof(vdbs[0])) * responses;
  // Waits on barriers, not updates, because a module's barrier comes after its updates in the same
  // response. Once the 200th barrier is counted, the update total is final and can be compared
  // exactly.
  EXPECT_TRUE(WaitUntil([&] { return barriers.load() == total; }, std::chrono::seconds(30)));
  EXPECT_EQ(2 * total, updates.load());
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova

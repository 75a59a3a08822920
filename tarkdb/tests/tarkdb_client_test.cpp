// The configuration database client against the fake server: construction, connection and
// reconnection, the one-shot calls and the DeleteVDb clean-up of the modify queue.
#include <signal.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tarkdb/tests/client_fixture.h"
#include "testing/common/held_callback_timers.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/outside_program.h"

namespace kova {
namespace tarkdb {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::WaitUntil;

// Runs TarkDbClient through its states and checks it by its accessors, by the log lines that
// capture_ gathers, and by what the fake server recorded. A typical ClientTest scripts the server,
// makes the client, starts it and then polls with WaitUntil, because answers and state changes
// arrive asynchronously; results cross over through atomics or a mutex. A script has to be in
// place before the call it answers. The DeleteVDb tests hold one Modify batch at the server so
// that later entries stay queued, and read the queue through TarkDbClientTestAccess. A few plain
// tests cover free helper functions.
TEST(TarkDbStateNameTest, EveryValueHasItsName) {
  const char* names[] = {"NONE",      "INIT",         "CONNECTING", "REQUEST_OPS_STUB", "REQUEST_DAEMON_HEALTH_STUB",
                         "CONNECTED", "DISCONNECTED", "ERROR",      "<INVALID>"};
  // The index is the enum value, so the table pins the numbering as well as the names: 5 must give
  // CONNECTED. The last round, 8, is one past ERROR and must give the fallback text.
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(names[i], to_string(static_cast<TarkDbClient::State>(i))) << i;
}

TEST_F(ClientTest, FreshClientIsInInitAndConnectsToNothing) {
  MakeServer();
  MakeClient();
  EXPECT_EQ(TarkDbClient::INIT, client_->state());
  EXPECT_FALSE(client_->HasDataStub());
  EXPECT_FALSE(client_->HasOpsStub());
  EXPECT_FALSE(client_->HasHealthStub());
  std::vector<kova::testing::CapturedLog> own;
  for (const auto& log : capture_.Messages()) {
    // The capture also takes in lines of other components, so the count of one holds for the
    // client's own lines alone.
    if (log.component == "tarkdb-client") own.push_back(log);
  }
  ASSERT_EQ(1u, own.size());
  EXPECT_EQ("TarkDbClient: entering INIT state", own[0].text);
  EXPECT_EQ(0u, server_->modify_calls());
  EXPECT_TRUE(server_->gets().empty());
}

TEST_F(ClientTest, CallersLockOutlivesTheClient) {
  boost::recursive_mutex lock;
  MakeClient(&lock);
  client_.reset();
  // The client was given a pointer to this mutex. Locking it after the reset shows that
  // destruction neither destroyed it nor left it held by another thread.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(ClientTest, StartReturnsOnceConnectedAfterEveryStubState) {
  MakeServer();
  MakeClient();
  ASSERT_TRUE(StartWithin());
  EXPECT_EQ(TarkDbClient::CONNECTED, client_->state());
  EXPECT_TRUE(client_->HasDataStub() && client_->HasOpsStub() && client_->HasHealthStub());
  const char* lines[] = {"TarkDbClient: changing state INIT to CONNECTING",
                         "TarkDbClient: changing state CONNECTING to REQUEST_OPS_STUB",
                         "TarkDbClient: changing state REQUEST_OPS_STUB to REQUEST_DAEMON_HEALTH_STUB",
                         "TarkDbClient: changing state REQUEST_DAEMON_HEALTH_STUB to CONNECTED"};
  size_t at = 0;
  for (const auto& log : capture_.Messages()) {
    // Walks the expected lines in order and lets other lines stand between them. It reaches 4 only
    // if all four changes were logged in this sequence; a swapped pair would leave it short.
    if (at < 4 && log.text == lines[at]) ++at;
  }
  EXPECT_EQ(4u, at);

  // Starting a connected client succeeds without connecting again and just logs the fact.
  // StartAsync takes the same way out, which brings the count of that line to two before it
  // returns.
  ASSERT_TRUE(StartWithin());
  EXPECT_TRUE(capture_.FindText("TarkDbClient is already trying to connect (state: CONNECTED)"));
  client_->StartAsync();
  EXPECT_EQ(2u, capture_.CountText("TarkDbClient is already trying to connect (state: CONNECTED)"));
}

TEST_F(ClientTest, StartAsyncDoesNotWaitAndBacksOffUntilTheServerAppears) {
  MakeClient();
  client_->StartAsync();
  const char* delays[] = {"100", "200", "400", "800", "1600"};
  // The fifth failure comes after waits of 100 + 200 + 400 + 800 = 1500 ms and itself announces
  // the 1600 ms one, so 20 s leaves ample room.
  ASSERT_TRUE(WaitUntil([this] { return capture_.CountText("TarkDbClient: failed to get stub to") >= 5; },
                        std::chrono::seconds(20)));
  std::vector<kova::testing::CapturedLog> failures;
  for (const auto& log : capture_.Messages()) {
    if (log.text.find("TarkDbClient: failed to get stub to") == 0) failures.push_back(log);
  }
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kova::log_level::kWarning, failures[i].level);
    EXPECT_EQ("TarkDbClient: failed to get stub to " + uri_ + ", retrying in " + delays[i] + " ms...",
              failures[i].text);
  }
  // The client is not started a second time: its own pending retry has to find the server that is
  // now there.
  MakeServer();
  ASSERT_TRUE(WaitConnected());
}

TEST_F(ClientTest, ConnectsOverTcpLoopback) {
  // The endpoint is replaced before the server and the client are made, so that both use the TCP
  // address.
  uri_ = FreeTcpUri();
  MakeServer();
  MakeClient();
  ASSERT_TRUE(StartWithin());
  std::atomic<bool> echoed{false};
  ASSERT_TRUE(client_->Echo("tcp", [&](const std::string& text, const kova::rpc::Status& status) {
    // Becomes true only for the right text with status 0, so a wrong answer shows up as a wait
    // that runs out.
    echoed = text == "tcp" && status.code == 0;
  }));
  EXPECT_TRUE(WaitUntil([&] { return echoed.load(); }));
}

TEST_F(ClientTest, ServerLossTellsCallbacksAndReconnects) {
  MakeServer();
  MakeClient();
  std::mutex mutex;
  std::vector<bool> seen;
  // Registering reports the present state at once, so the first entry is false, from before the
  // start. Connecting adds true, the loss false and the reconnection true, which is why the waits
  // below look for 3 and then 4 entries.
  client_->AddChannelStatusCallback([&](bool up) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(up);
  });
  ASSERT_TRUE(StartWithin());
  server_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() >= 3;
  }));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: changing state CONNECTED to DISCONNECTED"));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: changing state DISCONNECTED to CONNECTING"));
  server_->Start();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() >= 4;
  }, std::chrono::seconds(20)));
  std::lock_guard<std::mutex> lock(mutex);
  // The exact comparison also shows that failed attempts while the server was down told the
  // callback nothing: the list has no further false in it.
  EXPECT_EQ((std::vector<bool>{false, true, false, true}), seen);
}

// The same with the server as a program that is killed (no orderly close of its connections)
// and started again on the same endpoint.
TEST_F(ClientTest, KilledServerProgramTellsCallbacksAndItsRestartIsFound) {
  uri_ = FreeTcpUri();
  auto start_server = [this] {
    std::unique_ptr<kova::testing::OutsideProgram> program(
        new kova::testing::OutsideProgram({KOVA_FAKE_TARKDB_SERVER, uri_}));
    // Waiting for the ready line keeps the client from trying an endpoint that is not yet open.
    // EXPECT is used because the lambda returns a value, and a gtest ASSERT would need a void
    // function.
    EXPECT_TRUE(program->WaitForOutput("fake tarkdb server ready")) << program->Output();
    return program;
  };
  auto program = start_server();
  MakeClient();
  std::mutex mutex;
  std::vector<bool> seen;
  client_->AddChannelStatusCallback([&](bool up) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(up);
  });
  ASSERT_TRUE(StartWithin());
  ASSERT_EQ(0, ::kill(program->pid(), SIGKILL));
  // The old process must be gone before its successor opens the same endpoint. It also means that
  // the assignment to program further down destroys an object whose process has already ended.
  ASSERT_TRUE(program->WaitForExit());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() >= 3;
  }));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: changing state CONNECTED to DISCONNECTED"));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: changing state DISCONNECTED to CONNECTING"));
  program = start_server();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() >= 4;
  }, std::chrono::seconds(20)));
  {
    // The inner block gives the mutex back before the client is used again; a status callback
    // would otherwise wait for it.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::vector<bool>{false, true, false, true}), seen);
  }
  std::atomic<bool> echoed{false};
  ASSERT_TRUE(client_->Echo("again", [&](const std::string& text, const kova::rpc::Status& status) {
    echoed = text == "again" && status.code == 0;
  }));
  EXPECT_TRUE(WaitUntil([&] { return echoed.load(); }));
  // The client goes before the server program, so that stopping the server does not set off
  // another loss and retry.
  client_.reset();
  program->Stop();
}

TEST_F(ClientTest, DestroyedClientIgnoresLateResults) {
  MakeClient();
  client_->StartAsync();
  // After the first failure a retry is pending, which is the situation the reset has to deal with.
  // That retry is due after 100 ms, so the 400 ms wait below is long enough for it to show.
  ASSERT_TRUE(WaitUntil([this] { return capture_.CountText("TarkDbClient: failed to get stub to") >= 1; }));
  client_.reset();
  // The cancelled retry never fires.
  EXPECT_FALSE(WaitUntil([this] { return capture_.CountText("ignoring callback, client is already destroyed") > 0; },
                         std::chrono::milliseconds(400)));
}

TEST_F(ClientTest, OperationsBeforeTheirStubReturnFalse) {
  MakeClient();
  // One counter serves all six calls. It must stay 0, because a caller that gets false back is not
  // to expect its callback as well.
  std::atomic<int> calls{0};
  auto objects = [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { ++calls; };
  EXPECT_FALSE(client_->Get({}, objects, 0));
  EXPECT_FALSE(client_->Query(StatementMsg(), objects, 0));
  EXPECT_FALSE(client_->CreateVDb("a", [&](uint32_t, const kova::rpc::Status&) { ++calls; }));
  EXPECT_FALSE(client_->DeleteVDb("a", [&](const kova::rpc::Status&) { ++calls; }, 3));
  EXPECT_FALSE(client_->GetVDbId("a", [&](const std::list<VDbMsg>&, const kova::rpc::Status&) { ++calls; }));
  EXPECT_FALSE(client_->Echo("a", [&](const std::string&, const kova::rpc::Status&) { ++calls; }));
  EXPECT_EQ(0, calls.load());
}

TEST_F(ClientTest, EmptyCallbacksAreRefused) {
  MakeServer();
  MakeClient();
  // The client is connected with its stubs in place, so the false results below come from the
  // empty callbacks and not from a missing stub.
  ASSERT_TRUE(StartWithin());
  EXPECT_FALSE(client_->Get({}, ObjectsCallback(), 0));
  EXPECT_FALSE(client_->Echo("a", EchoCallback()));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: Get called with an empty callback"));
  EXPECT_TRUE(capture_.FindText("TarkDbClient: Echo called with an empty callback"));
  client_->AddChannelStatusCallback(ChannelStatusCallback());
  EXPECT_TRUE(capture_.FindText("TarkDbClient: ignoring empty channel status callback"));
  EXPECT_TRUE(server_->gets().empty());
}

TEST_F(ClientTest, RequestsCarryWhatTheCallerGave) {
  MakeServer();
  TypedObjectMsg object;
  object.set_object_type(Profile);
  object.set_object("payload");
  server_->SetObjects({object});
  server_->SetCreatedVDbId(9);
  MakeClient();
  ASSERT_TRUE(StartWithin());

  // The callbacks fill plain variables and increment this atomic last. Once the test thread reads
  // 7, it can therefore read got, created and echoed without a lock. The seven are two Get calls
  // and one each of Query, CreateVDb, DeleteVDb, GetVDbId and Echo.
  std::atomic<int> answered{0};
  std::list<TypedObjectMsg> got;
  ObjectRequestMsg request;
  request.set_object_type(Profile);
  request.set_key("k");
  ASSERT_TRUE(client_->Get({request}, [&](const std::list<TypedObjectMsg>& objects, const kova::rpc::Status& status) {
    EXPECT_EQ(0, status.code);
    got = objects;
    ++answered;
  }, 0));
  ASSERT_TRUE(client_->Get({request}, [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { ++answered; }, 5));
  ASSERT_TRUE(client_->Query(StatementMsg(), [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { ++answered; }, 5));
  uint32_t created = 0;
  ASSERT_TRUE(client_->CreateVDb("v", [&](uint32_t id, const kova::rpc::Status&) { created = id; ++answered; }));
  ASSERT_TRUE(client_->DeleteVDb("v", [&](const kova::rpc::Status&) { ++answered; }, 4));
  ASSERT_TRUE(client_->GetVDbId("", [&](const std::list<VDbMsg>&, const kova::rpc::Status&) { ++answered; }));
  std::string echoed;
  ASSERT_TRUE(client_->Echo("ping", [&](const std::string& text, const kova::rpc::Status&) { echoed = text; ++answered; }));
  ASSERT_TRUE(WaitUntil([&] { return answered.load() == 7; }));

  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("payload", got.front().object());
  auto gets = server_->gets();
  ASSERT_EQ(2u, gets.size());
  // The first Get passed 0 as its VDb id, which leaves the field out of the request altogether;
  // the second passed 5, which is sent as it is.
  EXPECT_FALSE(gets[0].has_vdb_id());
  ASSERT_EQ(1, gets[0].objects_size());
  EXPECT_EQ("k", gets[0].objects(0).key());
  EXPECT_EQ(5u, gets[1].vdb_id());
  EXPECT_EQ(5u, server_->queries().at(0).vdb_id());
  EXPECT_EQ(9u, created);
  ASSERT_EQ(1u, server_->deletes().size());
  EXPECT_EQ("v", server_->deletes()[0].name());
  // An empty name is not sent as a name: the request goes out with an empty list instead of a list
  // holding one empty string.
  EXPECT_EQ(0, server_->vdb_id_requests().at(0).names_size());
  EXPECT_EQ("ping", echoed);
}

TEST_F(ClientTest, FailedCallDeliversItsStatus) {
  MakeServer();
  TypedObjectMsg object;
  object.set_object("before");
  // The server does have an object to give, so the empty list checked at the end is due to the
  // failed answer and not to an empty database.
  server_->SetObjects({object});
  kova::testing::FakeTarkDbServer::Answer answer;
  answer.code = 13;
  server_->Script("Get", {answer});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  std::atomic<bool> done{false};
  std::list<TypedObjectMsg> got;
  kova::rpc::Status status;
  ASSERT_TRUE(client_->Get({}, [&](const std::list<TypedObjectMsg>& objects, const kova::rpc::Status& s) {
    got = objects;
    status = s;
    // No lock is held: the client may be called again from here.
    client_->GetVDbId("x", [](const std::list<VDbMsg>&, const kova::rpc::Status&) {});
    // Set last, after got and status are written, so that the test thread reads both only when
    // they are complete.
    done = true;
  }, 0));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(13, status.code);
  EXPECT_TRUE(got.empty());
  // The call made inside the callback has its own round trip, so its arrival needs a separate
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return server_->vdb_id_requests().size() == 1; }));
}

TEST_F(ClientTest, UnparsableAnswerReachesTheCallbackAsDataLoss) {
  MakeServer();
  kova::testing::FakeTarkDbServer::Answer answer;
  answer.garbage = true;
  server_->Script("Get", {answer});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  // Starts at -1 to tell "no answer yet" from a status of 0.
  std::atomic<int> code{-1};
  ASSERT_TRUE(client_->Get({}, [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status& s) { code = s.code; }, 0));
  ASSERT_TRUE(WaitUntil([&] { return code.load() != -1; }));
  EXPECT_EQ(kova::rpc::Status::DATA_LOSS, code.load());
  EXPECT_TRUE(capture_.FindTag("errorCode:RPC400"));
}

TEST_F(ClientTest, AStubResultAfterDestructionOnlyLogsItsIgnoringLine) {
  MakeServer();
  MakeClient();
  // StartAsync does not wait for the connection, which leaves a stub request open when the client
  // goes in the next statement. StartWithin would come back with the stubs already fetched.
  client_->StartAsync();
  // Gone while one of its stub requests is on its way.
  client_.reset();
  const std::string ignoring = "ignoring callback, client is already destroyed";
  ASSERT_TRUE(WaitUntil([&] { return capture_.CountText(ignoring) >= 1; }));
  // From the first such line on, the client's component logs nothing else.
  bool seen = false;
  for (const auto& log : capture_.Messages()) {
    // Other components may go on logging after the client is gone; the rule concerns the client's
    // component alone.
    if (log.component != "tarkdb-client") continue;
    if (log.text.find(ignoring) != std::string::npos) seen = true;
    if (seen) {
      EXPECT_NE(std::string::npos, log.text.find(ignoring)) << log.text;
    }
  }
}

// A data stub retry whose expiry was already queued when the client left CONNECTING must not
// request a second data stub: that would take a connected client back to REQUEST_OPS_STUB.
TEST_F(ClientTest, AStaleDataStubRetryOutsideConnectingIsIgnored) {
  kova::testing::ManualTimerFactory manual;
  // Time moves only through manual.Advance, while this wrapper keeps a copy of the latest callback
  // in last, so that the test can run an expiry by hand.
  kova::testing::HeldCallbackTimers timers(manual);
  // The client uses the two local timer objects but belongs to the fixture, which outlives them.
  // Locals are destroyed in reverse order, so this guard resets the client first, also when an
  // ASSERT leaves the test early. It holds a reference because client_ is filled only afterwards.
  struct ClientGoesFirst {
    boost::shared_ptr<TarkDbClient>& client;
    ~ClientGoesFirst() { client.reset(); }
  } goes_first{client_};
  MakeClient();
  // Has to come before StartAsync, or the first retry would be armed on other timers.
  TarkDbClientTestAccess::use_timers(*client_, timers);
  client_->StartAsync();
  // Nobody listens yet: the first data stub request fails and its retry is armed.
  ASSERT_TRUE(WaitUntil([&] { return manual.ArmedCount() == 1; }));
  // A copy, since arming another timer may replace last.
  const boost::function<void()> stale = timers.last;
  ASSERT_TRUE(stale);
  MakeServer();
  // 100 ms is the first back-off delay, so the armed retry fires in the normal way and finds the
  // server. Calling stale afterwards runs the same callback once more, like an expiry that was
  // already queued.
  manual.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitConnected());
  std::atomic<int> downs{0};
  // Registering on a connected client reports true, which adds 0; a later fall out of CONNECTED
  // would add 1.
  client_->AddChannelStatusCallback([&](bool up) { downs += up ? 0 : 1; });
  const size_t requests = capture_.CountText("TarkDbClient: requesting stub to");

  stale();
  EXPECT_EQ(requests, capture_.CountText("TarkDbClient: requesting stub to")) << "a second data stub";
  auto ignored = capture_.FindText("TarkDbClient::RequestStub: ignoring callback in CONNECTED state");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(kova::log_level::kDebug, ignored->level);
  EXPECT_EQ(TarkDbClient::CONNECTED, client_->state());
  EXPECT_EQ(0, downs.load());
}

// Queued entries are built by hand behind a batch held in flight.
ModifyRequestMsg Put(std::vector<uint32_t> vdbs) {
  // Builds one request with a single put that names the given VDb ids; an empty vector gives a put
  // without ids.
  ModifyRequestMsg request;
  PutMsg* put = request.add_modify()->mutable_put_msg();
  for (uint32_t id : vdbs) put->add_vdb_ids(id);
  put->mutable_object()->set_object_type(Profile);
  return request;
}

TEST_F(ClientTest, DeleteVDbTakesTheVDbOutOfQueuedModifications) {
  // The copy names just VDb 4, yet deleting VDb 1 must drop it.
  ModifyRequestMsg copy_from_main;
  copy_from_main.add_modify()->mutable_copy_msg()->add_vdb_ids(4);
  // A second put without ids follows the one for 3. Both must go when 3 is deleted, although the
  // second never named it.
  ModifyRequestMsg then_empty = Put({3});
  then_empty.add_modify()->mutable_put_msg()->mutable_object()->set_object_type(Profile);
  // For {1, 3} less 3 the put keeps {1} and one modification is left. For {3} less 3 the list runs
  // empty, so the put goes and, with nothing left in it, the entry too. Deleting id 0 changes
  // nothing.
  const struct {
    const char* name;
    ModifyRequestMsg request;
    uint16_t deleted;
    int left;  // modifications left in the entry; -1: the entry is gone
    std::vector<uint32_t> first_ids;
  } cases[] = {
      {"ids 1,3 deleting 3", Put({1, 3}), 3, 1, {1}},
      {"only 3", Put({3}), 3, -1, {}},
      {"empty list after {3}", then_empty, 3, -1, {}},
      {"copy without its own id deleting 1", copy_from_main, 1, -1, {}},
      {"VDb id 0", Put({3}), 0, 1, {3}},
      {"other VDb", Put({3}), 7, 1, {3}},
  };
  MakeServer();
  // The answer -1 makes the server hold the batch, so what is passed to Modify afterwards stays in
  // the queue where it can be examined.
  server_->ScriptModify({-1});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({Put({3})}, [] {});  // in flight, held by the server
  ASSERT_TRUE(WaitUntil([this] { return server_->held_modify_calls() == 1; }));
  auto& queue = TarkDbClientTestAccess::queue(*client_);
  for (const auto& c : cases) {
    bool called = false;
    client_->Modify({c.request}, [&called] { called = true; });
    ASSERT_TRUE(client_->DeleteVDb("d", [](const kova::rpc::Status&) {}, c.deleted));
    // The client's threads share the queue, so it is read under the client's own lock. DeleteVDb
    // has already cleaned the queue when it returns, which is why no wait is needed.
    boost::lock_guard<boost::recursive_mutex> lock(TarkDbClientTestAccess::lock(*client_));
    // The entry in flight is never touched.
    ASSERT_TRUE(boost::get<2>(queue.front())) << c.name;
    // The batch in flight also names VDb 3 and keeps its modification even in the cases that
    // delete 3.
    EXPECT_EQ(1, boost::get<0>(queue.front()).front().modify_size()) << c.name;
    if (c.left < 0) {
      EXPECT_EQ(1u, queue.size()) << c.name;
    } else {
      ASSERT_EQ(2u, queue.size()) << c.name;
      const ModifyRequestMsg& left = boost::get<0>(queue.back()).front();
      ASSERT_EQ(c.left, left.modify_size()) << c.name;
      std::vector<uint32_t> ids(left.modify(0).put_msg().vdb_ids().begin(), left.modify(0).put_msg().vdb_ids().end());
      EXPECT_EQ(c.first_ids, ids) << c.name;
      // Leaves just the entry in flight for the next case, and discards a callback that refers to
      // this round's called.
      queue.pop_back();
    }
    EXPECT_FALSE(called) << c.name;
  }
}

// Entries emptied by DeleteVDb leave the pending-request metric with them, their done callbacks
// uncalled; after the queue drains the metric is back at 0.
TEST_F(ClientTest, DeleteVDbLowersThePendingMetricPerRemovedEntry) {
  MakeServer();
  server_->ScriptModify({-1});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  std::atomic<int> in_flight_done{0}, kept_done{0}, removed_done{0};
  client_->Modify({Put({3})}, [&] { ++in_flight_done; });
  ASSERT_TRUE(WaitUntil([this] { return server_->held_modify_calls() == 1; }));
  client_->Modify({Put({3})}, [&] { ++removed_done; });
  client_->Modify({Put({1})}, [&] { ++kept_done; });
  client_->Modify({Put({3})}, [&] { ++removed_done; });
  // One in flight and three queued. Deleting VDb 3 removes two of the queued ones, so 4 falls to
  // 2, the entry in flight still being counted.
  EXPECT_EQ(4, TarkDbClientTestAccess::pending_metric(*client_));
  ASSERT_TRUE(client_->DeleteVDb("d", [](const kova::rpc::Status&) {}, 3));
  EXPECT_EQ(2u, client_->PendingModificationEntries());
  EXPECT_EQ(2, TarkDbClientTestAccess::pending_metric(*client_));

  // The release completes the first batch, after which the one remaining entry, for VDb 1, goes
  // out and is answered without being held.
  ASSERT_EQ(1u, server_->ReleaseHeldModify(0));
  ASSERT_TRUE(WaitUntil([&] { return kept_done.load() == 1; }));
  EXPECT_EQ(1, in_flight_done.load());
  EXPECT_EQ(0, removed_done.load());
  EXPECT_EQ(0u, client_->PendingModificationEntries());
  EXPECT_EQ(0, TarkDbClientTestAccess::pending_metric(*client_));
}

TEST(RemoveVDbFromRepeatedFieldTest, LastTakesThePlaceOfTheRemovedOne) {
  google::protobuf::RepeatedField<uint32_t> ids;
  for (uint32_t id : {1, 3, 5, 7}) ids.Add(id);
  // The 7 at the end moves into the slot of the 3, giving {1, 7, 5}: the order of ids is not kept.
  // An id that is absent, such as 9, leaves the list as it was.
  RemoveVDbFromRepeatedField(3, &ids);
  EXPECT_EQ((std::vector<uint32_t>{1, 7, 5}), std::vector<uint32_t>(ids.begin(), ids.end()));
  RemoveVDbFromRepeatedField(9, &ids);
  EXPECT_EQ(3, ids.size());
}

TEST(RemoveModifyMsgTest, OthersKeepTheirOrder) {
  google::protobuf::RepeatedPtrField<ModifyMsg> modifications;
  // The object type serves as a marker for the original position. Removing index 1 must leave 0,
  // 2, 3; moving the last one into the gap, as is done for ids, would give 0, 3, 2.
  for (int i = 0; i < 4; ++i) modifications.Add()->mutable_flush_msg()->set_object_type(static_cast<ObjectType>(i));
  RemoveModifyMsg(1, &modifications);
  ASSERT_EQ(3, modifications.size());
  EXPECT_EQ(0, modifications.Get(0).flush_msg().object_type());
  EXPECT_EQ(2, modifications.Get(1).flush_msg().object_type());
  EXPECT_EQ(3, modifications.Get(2).flush_msg().object_type());
}

TEST(ObjectTypeNameTest, NamedAndUnnamedTypes) {
  EXPECT_EQ("Profile", ObjectTypeName(105));
  // A number without a name comes back as its decimal text.
  EXPECT_EQ("77", ObjectTypeName(77));
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova

// The modify queue against the fake server: one batch in flight, merging, resending after a
// failure, callbacks in call order, the pending-request metric and the exit on invalid requests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "tarkdb/tests/client_fixture.h"

namespace kova {
namespace tarkdb {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::WaitUntil;

// Queues numbered flush requests and compares the numbers that reach the fake server with those
// whose done callbacks run. ScriptModify sets the answers to successive Modify calls: 0 succeeds,
// -1 holds the call until ReleaseHeldModify, and the other values used here make it fail. Types
// reads the numbers back out of a recorded batch, while Record and Done collect the callbacks. The
// last test ends a whole process and therefore runs its client and server in a child.
ModifyRequestMsg Flush(int type) {
  ModifyRequestMsg request;
  request.add_modify()->mutable_flush_msg()->set_object_type(static_cast<ObjectType>(type));
  return request;
}

// Flattens the requests of one batch into their numbers, in the order sent. How the numbers were
// spread over requests is lost, so a comparison with {2, 3, 4} checks order and content but not
// grouping.
std::vector<int> Types(const kova::testing::FakeTarkDbServer::ModifyBatch& batch) {
  std::vector<int> types;
  for (const auto& request : batch.requests) {
    for (const auto& modify : request.modify()) types.push_back(modify.flush_msg().object_type());
  }
  return types;
}

// Callbacks add to done_ from the client's side while the test thread polls it, hence the mutex.
// Done returns a copy, so that the comparison runs without the lock.
class ModifyTest : public ClientTest {
 protected:
  void Record(int i) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(i);
  }
  std::vector<int> Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  std::mutex mutex_;
  std::vector<int> done_;
};

TEST_F(ModifyTest, CallsDuringABatchGoOutTogetherInCallOrder) {
  MakeServer();
  // Both batches are held, which gives the test time to look at the queue between them. The first
  // call goes out alone; the next three find it in flight and have to wait.
  server_->ScriptModify({-1, -1});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({Flush(1)}, [this] { Record(1); });
  ASSERT_TRUE(WaitUntil([this] { return server_->held_modify_calls() == 1; }));
  client_->Modify({Flush(2)}, [this] { Record(2); });
  client_->Modify({Flush(3)}, [this] { Record(3); });
  client_->Modify({Flush(4)}, [this] { Record(4); });
  EXPECT_EQ(1u, server_->modify_calls());
  // One per call until the next send sets it to the number of entries.
  EXPECT_EQ(4, TarkDbClientTestAccess::pending_metric(*client_));

  ASSERT_EQ(1u, server_->ReleaseHeldModify(0));
  ASSERT_TRUE(WaitUntil([this] { return server_->held_modify_calls() == 1; }));
  // The first callback has run by the time the second batch is at the server, while 2, 3 and 4
  // wait for the answer to their own batch.
  EXPECT_EQ(std::vector<int>{1}, Done());
  auto batches = server_->modify_batches();
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ((std::vector<int>{2, 3, 4}), Types(batches[1]));

  ASSERT_EQ(1u, server_->ReleaseHeldModify(0));
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 4; }));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Done());
  EXPECT_EQ(0, TarkDbClientTestAccess::pending_metric(*client_));
  EXPECT_TRUE(client_->IsPendingModificationReqEmpty());
  EXPECT_EQ(2u, server_->modify_calls());
}

TEST_F(ModifyTest, FailedBatchIsSentAgainAtOnceWithItsCallbacks) {
  MakeServer();
  // Two failures and then a success make three sends of the same batch. The callback must stay
  // with the entry through both failures and run once, after the third.
  server_->ScriptModify({13, 99, 0});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({Flush(5)}, [this] { Record(5); });
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 1; }));
  auto batches = server_->modify_batches();
  ASSERT_EQ(3u, batches.size());
  for (const auto& batch : batches) EXPECT_EQ(std::vector<int>{5}, Types(batch));
  EXPECT_TRUE(capture_.FindText("Server returned an error status UNAVAILABLE.Changing send status to false"));
  EXPECT_TRUE(client_->IsPendingModificationReqEmpty());
}

TEST_F(ModifyTest, AnUnparsableAnswerIsDataLossAndTheBatchGoesAgain) {
  MakeServer();
  server_->ScriptModify({kova::testing::FakeTarkDbServer::kGarbage, 0});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({Flush(6)}, [this] { Record(6); });
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 1; }));
  auto batches = server_->modify_batches();
  ASSERT_EQ(2u, batches.size());
  for (const auto& batch : batches) EXPECT_EQ(std::vector<int>{6}, Types(batch));
  EXPECT_TRUE(capture_.FindTag("errorCode:RPC400"));
  EXPECT_TRUE(capture_.FindText("Server returned an error status DATA_LOSS.Changing send status to false"));
  EXPECT_EQ(std::vector<int>{6}, Done());
}

TEST_F(ModifyTest, EmptyRequestListOnlyEndsTheClientsSide) {
  MakeServer();
  // The first empty call succeeds and the second fails. An empty list still makes a call to the
  // server, and its success runs the callback.
  server_->ScriptModify({0, 13});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({}, [this] { Record(1); });
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 1; }));
  EXPECT_TRUE(server_->modify_batches().at(0).requests.empty());

  client_->Modify({}, [this] { Record(2); });
  ASSERT_TRUE(WaitUntil([this] { return capture_.FindText("Modify request is empty. Server returned an error status "
                                                          "UNAVAILABLE.Canceling the request.")
                                             .has_value(); }));
  // The log line may come before the entry has left the queue, so this is polled too. Unlike a
  // batch with content, the failed empty one is dropped: no third call is made and callback 2 does
  // not run.
  EXPECT_TRUE(WaitUntil([this] { return client_->IsPendingModificationReqEmpty(); }));
  EXPECT_EQ(std::vector<int>{1}, Done());
  EXPECT_EQ(2u, server_->modify_calls());
}

TEST_F(ModifyTest, ModifyBeforeTheDataStubOnlyQueues) {
  MakeClient();
  // Neither server nor connection exists yet, so the entry just waits and counts as 1 in the
  // metric. Connecting later sends it without another Modify.
  client_->Modify({Flush(7)}, [this] { Record(7); });
  EXPECT_FALSE(client_->IsPendingModificationReqEmpty());
  EXPECT_EQ(1, TarkDbClientTestAccess::pending_metric(*client_));
  MakeServer();
  ASSERT_TRUE(StartWithin());
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 1; }));
  EXPECT_EQ(std::vector<int>{7}, Types(server_->modify_batches().at(0)));
  EXPECT_EQ(0, TarkDbClientTestAccess::pending_metric(*client_));
}

TEST_F(ModifyTest, DoneCallbackMayModifyAgainUnderTheCallersLock) {
  boost::recursive_mutex lock;
  MakeServer();
  MakeClient(&lock);
  ASSERT_TRUE(StartWithin());
  std::atomic<bool> lock_was_busy{false};
  client_->Modify({Flush(1)}, [&] {
    Record(1);
    // The mutex is recursive and would let the thread that holds it lock it again, so a second
    // thread has to try. It uses try_lock because a blocking lock would deadlock with the join
    // below.
    std::thread other([&] {
      bool got = lock.try_lock();
      if (got) lock.unlock();
      lock_was_busy = !got;
    });
    other.join();
    // Modify is called with the caller's lock already held by this thread, which works because the
    // mutex is recursive. The new entry goes out as a second batch.
    client_->Modify({Flush(2)}, [this] { Record(2); });
  });
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 2; }));
  EXPECT_TRUE(lock_was_busy.load());
  EXPECT_EQ(std::vector<int>{2}, Types(server_->modify_batches().at(1)));

  std::atomic<bool> busy_in_status_callback{false};
  client_->AddChannelStatusCallback([&](bool) {
    std::thread other([&] {
      bool got = lock.try_lock();
      if (got) lock.unlock();
      busy_in_status_callback = !got;
    });
    other.join();
  });
  // Needs no wait: registering calls the callback before AddChannelStatusCallback returns.
  EXPECT_TRUE(busy_in_status_callback.load());
}

TEST_F(ModifyTest, ConnectionLossWaitsForTheNextTrigger) {
  MakeServer();
  server_->ScriptModify({-1});
  MakeClient();
  ASSERT_TRUE(StartWithin());
  client_->Modify({Flush(3)}, [this] { Record(3); });
  ASSERT_TRUE(WaitUntil([this] { return server_->held_modify_calls() == 1; }));
  EXPECT_EQ(1, TarkDbClientTestAccess::pending_metric(*client_));
  server_->Stop();
  server_->Start();
  // Entering CONNECTED again sends the batch that died with its connection.
  ASSERT_TRUE(WaitUntil([this] { return Done().size() == 1; }, std::chrono::seconds(20)));
  // One call that was lost with its connection and one resend, so the reconnection did not send
  // the batch twice.
  EXPECT_EQ(2u, server_->modify_calls());
}

// The child builds its own stacks: the parent's dispatcher threads do not survive the fork.
// The process ends without running exit handlers and static destructors under its live threads,
// but with buffered output flushed.
TEST(ModifyExitTest, InvalidRequestVerdictEndsTheProcess) {
  for (int code : {2, 3, 5, 6}) {
    kova::testing::ChildResult result = kova::testing::RunInChild([code] {
      // Writes straight to descriptor 2, past the stdio buffers, so that the text would appear in
      // the output whenever exit handlers ran, flushed or not.
      std::atexit([] {
        const char text[] = "exit handlers ran\n";
        if (::write(2, text, sizeof text - 1) < 0) return;
      });
      // Has no newline and is not flushed here, so it reaches the output only if the client
      // flushes stdio before it ends the process.
      std::fputs("buffered before the verdict", stdout);
      kova::testing::TempDir dir;
      const std::string uri = "unix://" + dir.path() + "/tarkdb.sock";
      kova::testing::FakeTarkDbServer server(uri);
      server.Start();
      server.ScriptModify({code});
      kova::AsioKovaProvider provider(kova::AsioKovaProvider::Options{false, false, nullptr},
                                      boost::property_tree::ptree(), "tarkdb-exit");
      provider.RunAsync(2);
      auto client = boost::make_shared<TarkDbClient>("exit-client", kova::net::Endpoint(uri), provider, nullptr,
                                                     false, false, false);
      client->Start();
      client->Modify({Flush(1)}, [] {});
      // The client ends the process from the dispatcher; this only bounds the wait.
      WaitUntil([] { return false; }, std::chrono::seconds(30));
    }, 40);
    // Exit code 1 must come from a regular exit; an end by a signal would not satisfy this check.
    EXPECT_TRUE(result.ExitedWith(1)) << code << " exited " << result.exited << " with " << result.exit_code
                                      << ", signal " << result.signal << "\n" << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find("Server reported error due to invalid client request, unrecoverable on client!"))
        << code << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("exit handlers ran")) << code << result.output;
    EXPECT_NE(std::string::npos, result.output.find("buffered before the verdict")) << code << result.output;
  }
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova

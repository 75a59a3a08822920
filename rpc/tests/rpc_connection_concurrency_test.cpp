// Sends from eight threads while the connection closes and the peer resets: no crash, nothing
// sent once closed, and every frame handed over released exactly once (counted by the release
// watch for the frames half of the threads hand over ready-made; the leak check of the
// sanitizer builds for the rest).
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/net/loop_thread.h"
#include "testing/rpc/release_watch.h"
#include "testing/temp_dir.h"

KOVA_TESTING_WATCH_RELEASES()

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::ReleaseWatch;
using kova::testing::RpcConnectionPair;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;

TEST(RpcConnectionConcurrencyTest, SendsFromEightThreadsWhileClosingAndThePeerResets) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ReleaseWatch::Reset();
    std::atomic<size_t> watched{0};
    {
      TempDir dir;
      RpcPairOptions options = QuietPair(RpcPairOptions::Kind::kTcp);
      options.threads = 2;
      RpcConnectionPair pair(options, dir.path());
      ASSERT_TRUE(pair.Start());
      ASSERT_TRUE(pair.WaitNegotiated());
      std::atomic<bool> go{false};
      std::atomic<int> refused{0};
      std::vector<std::thread> senders;
      for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < 300; ++i) {
            KovaRpcMessage message = PayloadMessage(NewId(), 64 + t);
            const RpcStreamPriority priorities[] = {RPC_STREAM_PRIORITY_LOW, RPC_STREAM_PRIORITY_NORMAL,
                                                    RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON};
            const RpcStreamPriority priority = priorities[(t + i) % 4];
            Status status;
            if (t % 2) {
              boost::intrusive_ptr<RpcFrame> frame = message.Serialize(RpcFrame::FORMAT_VERSION2);
              if (ReleaseWatch::Watch(frame.get()) == ReleaseWatch::Result::kWatched) ++watched;
              status = pair.client->Send(frame, priority, i % 3 == 0);
            } else {
              status = pair.client->Send(message, priority);
            }
            if (status.code != Status::SUCCESS) ++refused;
          }
        });
      }
      go = true;
      std::thread closer([&] {
        std::this_thread::yield();
        pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
      });
      std::thread resetter([&] { pair.server->Close(CLOSE_REASON_SHUTDOWN); });
      for (auto& sender : senders) sender.join();
      closer.join();
      resetter.join();
      ASSERT_TRUE(pair.client_closed.Wait());
      EXPECT_EQ(pair.client->state(), RpcConnection::CONNECTION_STATE_CLOSED);
      KovaRpcMessage late = PayloadMessage(NewId(), 1);
      EXPECT_EQ(pair.client->Send(late, RPC_STREAM_PRIORITY_NORMAL).code, Status::COMMUNICATION_ERROR);
      EXPECT_EQ(pair.client_closed.reasons().size(), 1u);
    }
    EXPECT_EQ(ReleaseWatch::alive(), 0u);
    EXPECT_EQ(ReleaseWatch::released(), watched.load());
    EXPECT_EQ(watched.load(), 4u * 300u);
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova

// Sends from eight threads while the connection closes and the peer resets: no crash, nothing
// sent once closed, and every frame handed over released exactly once (counted by the release
// watch for the frames half of the threads hand over ready-made; the leak check of the
// sanitizer builds for the rest). And frames sent from four threads at once, gathered into
// shared writes, reaching a raw peer intact, once each and in each sender's order.
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/rpc/raw_rpc_peer.h"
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
  // How the sends, the close and the reset interleave is up to the scheduler, so several rounds
  // give more orders a chance.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The watch counts for the whole process; without the reset the totals of earlier rounds would
    // spoil the equalities at the end.
    ReleaseWatch::Reset();
    std::atomic<size_t> watched{0};
    {
      // This inner scope destroys the pair before the counts are checked, since frames still
      // queued at the close may be held until the connection goes. The directory is declared first
      // and so outlives the pair.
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
        // The threads spin on `go` so that they start sending together and not one by one as they
        // are created. `t` is captured by value because the loop changes it.
        senders.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < 300; ++i) {
            KovaRpcMessage message = PayloadMessage(NewId(), 64 + t);
            const RpcStreamPriority priorities[] = {RPC_STREAM_PRIORITY_LOW, RPC_STREAM_PRIORITY_NORMAL,
                                                    RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON};
            // Mixes the priorities within each thread: thread 5 sends its message 2 with index 7 %
            // 4 = 3, the last of the four.
            const RpcStreamPriority priority = priorities[(t + i) % 4];
            Status status;
            if (t % 2) {
              boost::intrusive_ptr<RpcFrame> frame = message.Serialize(RpcFrame::FORMAT_VERSION2);
              // Watching starts before the frame is handed over, so a release inside Send is
              // counted as well.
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
      // The threads use locals by reference and have to be joined before those go. The ASSERT
      // comes after the joins because an early return would destroy joinable threads, which ends
      // the program.
      for (auto& sender : senders) sender.join();
      closer.join();
      resetter.join();
      ASSERT_TRUE(pair.client_closed.Wait());
      EXPECT_EQ(pair.client->state(), RpcConnection::CONNECTION_STATE_CLOSED);
      KovaRpcMessage late = PayloadMessage(NewId(), 1);
      EXPECT_EQ(pair.client->Send(late, RPC_STREAM_PRIORITY_NORMAL).code, Status::COMMUNICATION_ERROR);
      // Both ends close at about the same time, yet the client must report its close once.
      EXPECT_EQ(pair.client_closed.reasons().size(), 1u);
    }
    EXPECT_EQ(ReleaseWatch::alive(), 0u);
    EXPECT_EQ(ReleaseWatch::released(), watched.load());
    // Four odd-numbered threads with 300 frames each, 1200 in total. This also shows that every
    // frame was really watched, as the equality above would hold for 0 and 0 too.
    EXPECT_EQ(watched.load(), 4u * 300u);
  }
}

// Mostly small payloads, every 50th one larger than a batch may be.
size_t FrameBytes(int thread, int index) {
  // The small sizes run from 8 to 3007; the 8 leaves room for the sequence number. Thread 1, index
  // 2 gives 8 + 120567 % 3000 = 575. Being a pure function of its arguments, it lets the receiver
  // work out each expected size again.
  return index % 50 == 49 ? 70000 : 8 + static_cast<size_t>((index * 7919 + thread * 104729) % 3000);
}

TEST(RpcConnectionConcurrencyTest, FramesFromFourThreadsArriveIntactOnceEachInTheirSendersOrder) {
  TempDir dir;
  RpcPairOptions options = QuietPair(RpcPairOptions::Kind::kUnix);
  options.threads = 2;
  RpcConnectionPair pair(options, dir.path());
  pair.Listen();
  kova::testing::RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(pair.WaitServer());
  constexpr int kThreads = 4;
  constexpr int kFrames = 400;
  // One priority per thread: frames of different threads may overtake one another, but priority
  // gives no reason to reorder those of a single sender, whose order is checked.
  const RpcStreamPriority priorities[kThreads] = {RPC_STREAM_PRIORITY_LOW, RPC_STREAM_PRIORITY_NORMAL,
                                                  RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON};
  std::vector<boost::uuids::uuid> streams;
  for (int t = 0; t < kThreads; ++t) streams.push_back(NewId());
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kFrames; ++i) {
        // Sizes from a few bytes to past the batch bound, the sequence number in front.
        const size_t size = FrameBytes(t, i);
        std::string payload(size, static_cast<char>('a' + t));
        // Eight digits for every index used, so the replacement keeps the payload's size: frame 7
        // starts with 10000007.
        payload.replace(0, 8, std::to_string(10000000 + i));
        KovaRpcMessage message;
        message.set_stream_id(streams[t]);
        message.set_payload(boost::intrusive_ptr<SharedBuffer>(
            new SharedBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
        EXPECT_EQ(pair.server->Send(message, priorities[t]).code, Status::SUCCESS);
      }
    });
  }
  go = true;
  for (auto& sender : senders) sender.join();
  // The settings and 4 * 400 messages, 1601 frames in all.
  ASSERT_TRUE(peer.WaitFrames(1 + kThreads * kFrames, std::chrono::seconds(60)));
  const auto frames = kova::testing::DecodeFrames(peer.Received());
  ASSERT_EQ(frames.size(), 1u + kThreads * kFrames);  // the settings first
  std::map<boost::uuids::uuid, int> next;
  for (size_t f = 1; f < frames.size(); ++f) {
    const auto at = std::find(streams.begin(), streams.end(), frames[f].message.stream_id());
    ASSERT_NE(at, streams.end()) << "frame " << f;
    const int t = static_cast<int>(at - streams.begin());
    // Counts per stream from 0, the value a new map entry starts with. The frame is compared with
    // what its sender sent at that position, so a lost, repeated or swapped frame shows in its
    // number.
    const int i = next[streams[t]]++;
    const std::string& payload = frames[f].payload;
    ASSERT_EQ(payload.size(), FrameBytes(t, i)) << "thread " << t << " frame " << i;
    EXPECT_EQ(payload.substr(0, 8), std::to_string(10000000 + i)) << "thread " << t;
    // Behind the number there may be nothing but the sender's letter; bytes of another thread's
    // frame mixed into a shared write would be found here. An 8-byte payload has no rest and
    // passes.
    EXPECT_EQ(payload.find_first_not_of(static_cast<char>('a' + t), 8), std::string::npos) << "thread " << t;
  }
  for (const auto& stream : streams) EXPECT_EQ(next[stream], kFrames);
}

}  // namespace
}  // namespace rpc
}  // namespace kova

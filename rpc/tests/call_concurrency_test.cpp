// Public operations of one call from three threads while the dispatcher thread receives the
// peer's envelopes for it (run under ThreadSanitizer: label tsan).
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "rpc/tests/call_harness.h"
#include "testing/net/loop_thread.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::PeerEnvelope;
using test_harness::Harness;

// Twenty rounds, since a single round shows just one interleaving of the three threads and the
// dispatcher.
TEST(CallConcurrencyTest, OperationsFromThreeThreadsEndWithOneFinalStatus) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Harness h(CLIENT, RMT_BIDI_STREAMING);
    std::atomic<int> callbacks{0};
    h.call->SetStatusCallback([&](const Status&) { ++callbacks; });
    h.Start();
    h.Run();

    // The earlier Run calls polled the queue until it was empty, which leaves the io_context
    // stopped. Without restart, run() in the dispatcher thread would return at once.
    h.io.restart();
    // Keeps run() from returning while the queue happens to be empty, before the other threads
    // have posted anything.
    auto guard = boost::asio::make_work_guard(h.io);
    std::thread dispatcher([&] { h.io.run(); });
    // The three threads spin on this flag, so their operations overlap instead of running one
    // after another as the threads get created.
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      h.call->Cancel();
    });
    std::thread sender([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        auto message = Harness::Message(i, "s");
        h.call->Send(&message);
      }
    });
    std::thread completer([&] {
      while (!go) std::this_thread::yield();
      auto message = Harness::Message(99, "last");
      h.call->Complete(&message, Status(Status::SUCCESS));
      (void)h.call->status();
    });
    go = true;
    // The posted closures copy this reference, so the call lives until the last of them is gone.
    boost::intrusive_ptr<RpcCall> call = h.call;
    for (int i = 0; i < 20; ++i) {
      KovaRpcMessage envelope = PeerEnvelope(0).Payload(Harness::Payload(i, "r")).Wire();
      h.channel->dispatcher().Post([call, envelope] { call->Receive(envelope); });
    }
    h.channel->dispatcher().Post([call] { call->Receive(PeerEnvelope(0).WithStatus(0).Wire()); });
    canceller.join();
    sender.join();
    completer.join();
    EXPECT_TRUE(kova::testing::WaitUntil([&] { return h.call->status().code != Status::NOT_SET; }));
    // Everything queued so far runs before the loop stops.
    std::atomic<bool> drained{false};
    h.channel->dispatcher().Post([&] { drained = true; });
    EXPECT_TRUE(kova::testing::WaitUntil([&] { return drained.load(); }));
    // stop() ends run() even when handlers are still queued, so the wait for drained has to come
    // first; its handler also refers to a local of this round.
    guard.reset();
    h.io.stop();
    dispatcher.join();

    EXPECT_EQ(1, h.consumer->call_status_count);
    EXPECT_EQ(1, callbacks.load());
    const int32_t code = h.call->status().code;
    // Which operation ends the call first differs from round to round, so the code may vary while
    // the two counts above may not.
    EXPECT_TRUE(code == Status::SUCCESS || code == Status::CANCELED || code == Status::INTERNAL) << code;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova

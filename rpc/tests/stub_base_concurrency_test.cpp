// Stub assignment across threads: a = b and b = a on two threads never deadlock, and every
// stream is closed exactly once when its last handle goes.
#include "rpc/stub_base.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "rpc/tests/closing_channel.h"
#include "test/kova_test.kova.pb.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using test_stub::ClosingChannel;

TEST(StubConcurrencyTest, CrossedAssignmentsOnTwoThreadsDoNotDeadlock) {
  constexpr int kRounds = 100000;
  boost::asio::io_context io;
  std::vector<boost::shared_ptr<ClosingChannel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(boost::make_shared<ClosingChannel>(io));
  {
    auto make = [&](int i) { return EchoTest::Stub("client", "kova://peer", ClientContext(), channels[i]); };
    EchoTest::Stub a = make(0);
    EchoTest::Stub b = make(1);
    const EchoTest::Stub c = make(2);
    const EchoTest::Stub d = make(3);
    // Each thread also moves its stub to a stream of its own, so the two keep trading
    // different implementations rather than settling on one.
    std::thread left([&] {
      for (int i = 0; i < kRounds; ++i) {
        a = b;
        if (i % 2) a = c;
      }
    });
    std::thread right([&] {
      for (int i = 0; i < kRounds; ++i) {
        b = a;
        if (i % 3) b = d;
      }
    });
    left.join();
    right.join();
    // a and b hold one stream at most each; the first two can only have closed by now.
    EXPECT_EQ(0, channels[2]->closes() + channels[3]->closes());
  }
  // Every stream is closed exactly once when its last handle went.
  for (const auto& channel : channels) EXPECT_EQ(1, channel->closes());
  io.restart();
  io.poll();
  for (auto& channel : channels) {
    EXPECT_EQ(CLOSE_REASON_CLOSED_BY_USER, channel->reason());
    channel->ReleaseCalls();
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova

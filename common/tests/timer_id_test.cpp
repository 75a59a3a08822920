// Alone in its binary: no timer exists in this process before the child is forked.
#include "common/timer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/detail/asio_timer.h"
#include "testing/child_process.h"

namespace kova {
namespace {

TEST(TimerIdTest, FirstTimerOfAProcessHasIdOne) {
  auto child = testing::RunInChild([] {
    boost::asio::io_context io;
    AsioTimerFactory factory(io);
    auto first = factory.Schedule(std::chrono::hours(1), [] {});
    auto second = factory.ScheduleRepeated(std::chrono::hours(1), [] {}, TimerOptions::Default);
    auto* a = dynamic_cast<impl::AsioTimer*>(first.get());
    auto* b = dynamic_cast<impl::AsioTimer*>(second.get());
    if (!a || !b) _exit(2);
    _exit(a->id() == 1 && b->id() == 2 ? 0 : 3);
  });
  EXPECT_TRUE(child.ExitedWith(0)) << child.output;
}

}  // namespace
}  // namespace kova

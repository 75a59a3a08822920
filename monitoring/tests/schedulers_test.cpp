// Both sampling schedulers on manual timers and a dispatcher drained by the test: which ids
// each tick hands on, how many timers run, and how definition changes move types.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include <boost/make_shared.hpp>

#include "monitoring/event_schedulers.h"
#include "monitoring/event_type.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/drain_dispatcher.h"

namespace kova {
namespace monitoring {
namespace {

using std::chrono::seconds;

// Overrides the catalogue entry's schedule settings. `interval` is in seconds, and `poll` decides
// which of the two schedulers the type belongs to.
boost::shared_ptr<Config> Def(uint16_t id, uint32_t interval, bool poll, bool disabled = false) {
  boost::shared_ptr<Config> c = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, id), 7, "src");
  c->sampling_interval = interval;
  c->is_poll_based = poll;
  c->is_disabled = disabled;
  return c;
}

// Changes a copy, so `from` keeps its values and can still be passed as the old definition beside
// the new one.
boost::shared_ptr<Config> With(const boost::shared_ptr<Config>& from, std::function<void(Config&)> change) {
  boost::shared_ptr<Config> c(new Config(*from));
  change(*c);
  return c;
}

class IntrSchedulerTest : public ::testing::Test {
 protected:
  // The callback only counts ticks per id and returns an empty event. An id gets its map entry on
  // its first tick, so an empty map means no ticks at all.
  IntrSchedulerTest()
      : scheduler([this](uint16_t id) { ticks[id]++; return boost::shared_ptr<EventType>(); }, timers, dispatcher) {}
  // Advances `s` seconds one at a time, draining posted work after each.
  void Step(int s) {
    // Single-second steps let the work posted by one tick run before the next second begins.
    for (int i = 0; i < s; ++i) {
      timers.Advance(seconds(1));
      dispatcher.RunPending();
    }
  }
  kova::testing::ManualTimerFactory timers;
  kova::testing::DrainDispatcher dispatcher;
  std::map<uint16_t, int> ticks;
  // Declared last and so destroyed first, while the timers and dispatcher it was given still
  // exist.
  IntrEventScheduler scheduler;
};

TEST_F(IntrSchedulerTest, TypesOfOneIntervalShareATimerUntilBothAreDisabled) {
  auto a = Def(1, 10, false), b = Def(2, 10, false);
  // The second argument is the interval the type had until now, with 0 for a type that is in no
  // context yet.
  scheduler.UpdateEventScheduleImpl(a, 0);
  scheduler.UpdateEventScheduleImpl(b, 0);
  EXPECT_EQ(timers.ArmedCount(), 1u);
  Step(10);
  EXPECT_TRUE(ticks.empty()) << "ticks before Start do nothing";
  scheduler.Start();
  Step(10);
  EXPECT_EQ(ticks, (std::map<uint16_t, int>{{1, 1}, {2, 1}}));
  // Unlike the Impl call, whose effect is checked at once, this one needs the dispatcher drained
  // before the result is visible.
  scheduler.UpdateEventSchedule(With(a, [](Config& c) { c.is_disabled = true; }), 10);
  dispatcher.RunPending();
  // The second type still needs the shared timer, so disabling the first must not cancel it.
  EXPECT_EQ(timers.ArmedCount(), 1u);
  Step(10);
  EXPECT_EQ(ticks, (std::map<uint16_t, int>{{1, 1}, {2, 2}}));
  scheduler.UpdateEventSchedule(With(b, [](Config& c) { c.is_disabled = true; }), 10);
  dispatcher.RunPending();
  EXPECT_EQ(timers.ArmedCount(), 0u);
  EXPECT_EQ(scheduler.ContextCount(), 0u);
}

TEST_F(IntrSchedulerTest, IntervalChangesMoveTheTypeAndDisableWithChangeRemovesIt) {
  auto a = Def(1, 10, false);
  scheduler.UpdateEventScheduleImpl(a, 0);
  scheduler.Start();
  auto moved = With(a, [](Config& c) { c.sampling_interval = 20; });
  scheduler.UpdateEventScheduleImpl(moved, 10);
  EXPECT_EQ(timers.ArmedCount(), 1u);
  // 19 seconds go past the old interval of 10, so a context left behind there would have ticked by
  // now.
  Step(19);
  EXPECT_EQ(ticks[1], 0);
  Step(1);
  EXPECT_EQ(ticks[1], 1);
  // Both fields change at once: the type must leave the 20-second context without being added to a
  // 30-second one.
  auto gone = With(moved, [](Config& c) { c.is_disabled = true; c.sampling_interval = 30; });
  scheduler.UpdateEventScheduleImpl(gone, 20);
  EXPECT_EQ(scheduler.ContextCount(), 0u);
  // Enabled again with 0 as the old interval, because no context holds the type any more.
  auto back = With(gone, [](Config& c) { c.is_disabled = false; c.sampling_interval = 3; });
  scheduler.UpdateEventScheduleImpl(back, 0);
  EXPECT_EQ(scheduler.ContextCount(), 1u);
  Step(3);
  EXPECT_EQ(ticks[1], 2) << "in exactly one context";
}

TEST(IntrSchedulerPeriod, IntervalsAboveTheMillisecondWrapKeepTheirPeriod) {
  kova::testing::ManualTimerFactory timers;
  kova::testing::DrainDispatcher dispatcher;
  IntrEventScheduler scheduler([](uint16_t) { return boost::shared_ptr<EventType>(); }, timers, dispatcher);
  // 5,000,000 s are 5,000,000,000 ms, above the 32-bit limit of 4,294,967,295. Wrapped, the delay
  // would shrink to 705,032,704 ms, about 8 days instead of 57.
  scheduler.UpdateEventScheduleImpl(Def(1, 5000000, false), 0);
  ASSERT_EQ(timers.Schedules().size(), 1u);
  EXPECT_EQ(timers.Schedules()[0].delay, seconds(5000000));
}

class PollSchedulerTest : public ::testing::Test {
 protected:
  // The scheduler serves feature 7, the same feature that Def builds its definitions for.
  PollSchedulerTest() : scheduler(7, timers, dispatcher) {}
  boost::shared_ptr<PollCallbackWrapper> Recorder(std::vector<std::vector<uint16_t>>* calls) {
    return boost::make_shared<PollCallbackWrapper>([calls](const uint16_t* ids, int count) {
      // Copies the ids out of the pointer and count, so the record does not depend on the array
      // after the callback returns.
      calls->emplace_back(ids, ids + count);
    });
  }
  void Step(int s) {
    for (int i = 0; i < s; ++i) {
      timers.Advance(seconds(1));
      dispatcher.RunPending();
    }
  }
  kova::testing::ManualTimerFactory timers;
  kova::testing::DrainDispatcher dispatcher;
  PollEventScheduler scheduler;
};

using Calls = std::vector<std::vector<uint16_t>>;

TEST_F(PollSchedulerTest, EachIntervalCallsWithItsAscendingIds) {
  Calls calls;
  auto d5 = Def(5, 1, true), d2 = Def(2, 1, true), d9 = Def(9, 3, true), d4 = Def(4, 3, true);
  // Ids are registered out of order to show the sorting, and type 11 is not poll based, so no call
  // may contain it.
  ASSERT_TRUE(scheduler.SetPollCallbackWrapperPtr(Recorder(&calls), {d5, d9, d2, d4, Def(11, 1, false)}));
  Step(2);
  EXPECT_TRUE(calls.empty()) << "no timer before Start";
  scheduler.Start();
  // One timer for each distinct interval, 1 and 3 seconds, not one for each type.
  EXPECT_EQ(timers.ArmedCount(), 2u);
  Step(3);
  std::sort(calls.begin(), calls.end());  // two timers due at one instant run in either order
  // Three seconds bring three calls for the 1-second ids and one for the 3-second ids.
  EXPECT_EQ(calls, (Calls{{2, 5}, {2, 5}, {2, 5}, {4, 9}}));
  EXPECT_FALSE(scheduler.SetPollCallbackWrapperPtr(Recorder(&calls), {d5})) << "after Start";
}

TEST_F(PollSchedulerTest, DisabledIdsAreLeftOutAndAnAllDisabledContextIsNotCalled) {
  Calls calls;
  auto a = Def(1, 1, true), b = Def(2, 1, true);
  ASSERT_TRUE(scheduler.SetPollCallbackWrapperPtr(Recorder(&calls), {a, b}));
  scheduler.Start();
  auto aOff = With(a, [](Config& c) { c.is_disabled = true; });
  // This scheduler takes the old and the new definition, where the other one takes the old
  // interval.
  scheduler.UpdateEventSchedule(a, aOff);
  Step(1);
  EXPECT_EQ(calls, (Calls{{2}}));
  scheduler.UpdateEventSchedule(b, With(b, [](Config& c) { c.is_disabled = true; }));
  Step(2);
  // With both ids disabled the callback is skipped altogether, not called with a count of 0.
  EXPECT_EQ(calls, (Calls{{2}}));
  EXPECT_EQ(timers.ArmedCount(), 1u) << "a disabled type keeps its timer";
  scheduler.UpdateEventSchedule(aOff, a);
  Step(1);
  // The kept timer serves the type again at the next second; id 2 is still disabled and stays out.
  EXPECT_EQ(calls, (Calls{{2}, {1}}));
}

TEST_F(PollSchedulerTest, AnIntervalChangeInsertsBeforeItRemoves) {
  Calls calls;
  auto a = Def(1, 1, true);
  ASSERT_TRUE(scheduler.SetPollCallbackWrapperPtr(Recorder(&calls), {a}));
  scheduler.Start();
  auto slow = With(a, [](Config& c) { c.sampling_interval = 3; });
  scheduler.UpdateEventSchedule(a, slow);
  dispatcher.RunPending();
  // The new timer was armed before the old one was cancelled.
  auto schedules = timers.Schedules();
  auto cancels = timers.Cancels();
  // Fatal, because the checks below index into both lists.
  ASSERT_EQ(schedules.size(), 2u);
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(schedules[1].delay, seconds(3));
  EXPECT_EQ(cancels[0].id, schedules[0].id);
  EXPECT_EQ(timers.ArmedCount(), 1u);
  Step(3);
  // Three seconds give one call; the old 1-second timer would have given three.
  EXPECT_EQ(calls, (Calls{{1}}));
  // Another feature's or an unregistered type's change is ignored.
  scheduler.UpdateEventSchedule(slow, With(Def(3, 1, true), [](Config& c) { c.sampling_interval = 5; }));
  // Zero pieces of work ran, so the ignored change posted nothing to the dispatcher.
  EXPECT_EQ(dispatcher.RunPending(), 0u);
}

TEST_F(PollSchedulerTest, AnEmptyCallbackIsNotCalledAndCallbacksMayReenter) {
  // A wrapper around an empty function is accepted and its ticks pass without a call, whereas a
  // null wrapper pointer is refused.
  ASSERT_TRUE(scheduler.SetPollCallbackWrapperPtr(
      boost::make_shared<PollCallbackWrapper>(PollCallbackWrapper::Function()), {Def(1, 1, true)}));
  EXPECT_FALSE(scheduler.SetPollCallbackWrapperPtr(boost::shared_ptr<PollCallbackWrapper>(), {Def(2, 1, true)}));
  int inner = 0;
  ASSERT_TRUE(scheduler.SetPollCallbackWrapperPtr(
      boost::make_shared<PollCallbackWrapper>([&](const uint16_t*, int) {
        // A host answering from inside: work it posts runs after the callback.
        dispatcher.Post([&] { ++inner; });
      }),
      {Def(3, 1, true)}));
  scheduler.Start();
  Step(2);
  // One post for each of the two ticks, and each had run by the end of its step.
  EXPECT_EQ(inner, 2);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

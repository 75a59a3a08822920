/*
 * Runs timers against a virtual clock that moves when a test calls Advance, so every expiry has an
 * exact, repeatable time. The tests schedule callbacks that note the clock as they run, advance
 * the factory and compare the notes with a worked-out list. The handle a schedule call returns has
 * to be kept, because releasing it stops the timer. The factory also records requests and cancels
 * with their ids and times, and two of the tests read those records back.
 */
#include "testing/common/manual_timer_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/instrumented_callable.h"

namespace kova {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Kind = ManualTimerFactory::Kind;

using Fired = std::vector<std::pair<std::string, int64_t>>;  // name, virtual ms at the call

int64_t NowMs(const ManualTimerFactory& f) { return std::chrono::duration_cast<milliseconds>(f.Now()).count(); }

TEST(ManualTimerFactoryTest, AdvanceRunsDueCallbacksInGridOrder) {
  ManualTimerFactory timers;
  Fired fired;
  // The name is copied into the returned lambda because it is a parameter that ends when note
  // returns; fired and timers live as long as the test and are held by reference.
  auto note = [&](const char* name) { return [&, name] { fired.emplace_back(name, NowMs(timers)); }; };
  auto a = timers.Schedule(milliseconds(30), note("a"));
  auto b = timers.ScheduleRepeated(milliseconds(10), note("b"), TimerOptions::Default);
  auto c = timers.Schedule(milliseconds(10), note("c"));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(timers.ArmedCount(), 3u);

  timers.Advance(milliseconds(35));
  // Same due time: in the order the timers were armed (b re-armed at 20 ms comes after a).
  EXPECT_EQ(fired, (Fired{{"b", 10}, {"c", 10}, {"b", 20}, {"a", 30}, {"b", 30}}));
  EXPECT_EQ(NowMs(timers), 35);
  EXPECT_EQ(timers.ArmedCount(), 1u);

  // The clock stands at 35 here. Four more ms reach 39 and fire nothing; the next one lands on 40,
  // and a due time equal to the clock counts as due. The repeat follows its own 10 ms grid, not
  // the end of the last Advance.
  fired.clear();
  timers.Advance(milliseconds(4));
  EXPECT_TRUE(fired.empty());
  timers.Advance(milliseconds(1));
  EXPECT_EQ(fired, (Fired{{"b", 40}}));
  EXPECT_THROW(timers.Advance(nanoseconds(-1)), std::invalid_argument);
}

TEST(ManualTimerFactoryTest, TimersArmedByCallbacksRunInTheSameAdvance) {
  ManualTimerFactory timers;
  Fired fired;
  boost::shared_ptr<Timer> inner, zero;
  // Advance picks up timers armed while it runs: zero is due at once at 10 and inner at 10 + 5 =
  // 15, both within the 20 ms asked for. Their handles live outside the lambda, or both timers
  // would be stopped when it returned.
  auto outer = timers.Schedule(milliseconds(10), [&] {
    fired.emplace_back("outer", NowMs(timers));
    inner = timers.Schedule(milliseconds(5), [&] { fired.emplace_back("inner", NowMs(timers)); });
    zero = timers.Schedule(nanoseconds(0), [&] { fired.emplace_back("zero", NowMs(timers)); });
  });
  timers.Advance(milliseconds(20));
  EXPECT_EQ(fired, (Fired{{"outer", 10}, {"zero", 10}, {"inner", 15}}));

  // Outside Advance a zero delay waits for the next Advance, even Advance(0).
  fired.clear();
  auto later = timers.Schedule(nanoseconds(0), [&] { fired.emplace_back("later", NowMs(timers)); });
  EXPECT_TRUE(fired.empty());
  timers.Advance(nanoseconds(0));
  EXPECT_EQ(fired, (Fired{{"later", 20}}));
}

TEST(ManualTimerFactoryTest, CallbackThatTakesTimeSkipsMissedGridPoints) {
  // The AsioTimerFactory rule: 100 ms period, 250 ms callback -> +100, +400, +700 ms.
  ManualTimerFactory timers;
  std::vector<int64_t> starts;
  // The callback moves the clock itself with a nested Advance. The call at 100 ends at 350, past
  // the points 200 and 300, so the next is at 400; that one ends at 650 and leads to 700. The last
  // call ends at 950, beyond the 800 asked for, and the clock stays there.
  auto timer = timers.ScheduleRepeated(
      milliseconds(100),
      [&] {
        starts.push_back(NowMs(timers));
        timers.Advance(milliseconds(250));
      },
      TimerOptions::Default);
  timers.Advance(milliseconds(800));
  EXPECT_EQ(starts, (std::vector<int64_t>{100, 400, 700}));
  EXPECT_EQ(NowMs(timers), 950);
}

TEST(ManualTimerFactoryTest, AlignedTimerStartsOnAWholeMultipleOfVirtualTime) {
  ManualTimerFactory timers;
  timers.Advance(milliseconds(3));
  std::vector<int64_t> starts;
  // With the clock at 3, an unaligned timer would first fire at 13; the aligned one fires at 10.
  // The Advance ends at 23, so 30 is not reached.
  auto timer = timers.ScheduleRepeated(
      milliseconds(10), [&] { starts.push_back(NowMs(timers)); }, TimerOptions{true});
  timers.Advance(milliseconds(20));
  EXPECT_EQ(starts, (std::vector<int64_t>{10, 20}));
}

TEST(ManualTimerFactoryTest, CancelAndReleaseStopTimersAndCancelsAreRecorded) {
  ManualTimerFactory timers;
  int own = 0, released = 0, cancelled = 0;
  boost::shared_ptr<Timer> self;
  self = timers.ScheduleRepeated(
      milliseconds(1),
      [&] {
        if (++own == 2) self->Cancel();
      },
      TimerOptions::Default);
  auto dropped = timers.Schedule(milliseconds(1), [&] { ++released; });
  auto stopped = timers.Schedule(milliseconds(1), [&] { ++cancelled; });
  // The two ways to stop a timer leave different records: dropping the handle adds no cancel,
  // while each Cancel adds one, even on a timer already stopped. With the one made by self that
  // gives three.
  dropped.reset();
  stopped->Cancel();
  stopped->Cancel();
  timers.Advance(milliseconds(10));
  EXPECT_EQ(own, 2);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(timers.ArmedCount(), 0u);

  const auto schedules = timers.Schedules();
  ASSERT_EQ(schedules.size(), 3u);
  const auto cancels = timers.Cancels();
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_EQ(cancels[0].id, schedules[2].id);
  EXPECT_EQ(cancels[1].id, schedules[2].id);
  EXPECT_EQ(cancels[1].at, nanoseconds(0));
  EXPECT_EQ(cancels[2].id, schedules[0].id);  // from inside its own second callback
  EXPECT_EQ(cancels[2].at, milliseconds(2));
}

struct InputCase {
  const char* name;
  Kind kind;
  nanoseconds delay;
  bool aligned;
  bool accepted;
};

class ManualTimerInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(ManualTimerInputTest, RefusesWhatAsioTimerFactoryRefusesAndRecordsIt) {
  const InputCase& c = GetParam();
  ManualTimerFactory timers;
  // A clock away from zero tells a recorded request time from a default value.
  timers.Advance(milliseconds(7));
  auto timer = c.kind == Kind::kOneShot ? timers.Schedule(c.delay, [] {})
                                        : timers.ScheduleRepeated(
                                              c.delay, [] {}, TimerOptions{c.aligned});
  EXPECT_EQ(static_cast<bool>(timer), c.accepted);
  const auto records = timers.Schedules();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, c.kind);
  EXPECT_EQ(records[0].delay, c.delay);
  EXPECT_EQ(records[0].aligned, c.aligned);
  EXPECT_EQ(records[0].accepted, c.accepted);
  EXPECT_EQ(records[0].at, milliseconds(7));
  // A refused request gives the caller an empty handle but still leaves a record, with id 0.
  EXPECT_EQ(records[0].id != 0, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualTimerInputTest,
    ::testing::Values(InputCase{"NegativeDelay", Kind::kOneShot, nanoseconds(-1), false, false},
                      InputCase{"ZeroDelay", Kind::kOneShot, nanoseconds(0), false, true},
                      InputCase{"NegativeInterval", Kind::kRepeated, milliseconds(-5), false, false},
                      InputCase{"ZeroAlignedInterval", Kind::kRepeated, nanoseconds(0), true, false},
                      InputCase{"ZeroInterval", Kind::kRepeated, nanoseconds(0), false, true},
                      InputCase{"AlignedInterval", Kind::kRepeated, milliseconds(5), true, true}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

TEST(ManualTimerFactoryTest, RepeatedCallbackIsNotCopiedPerExpiry) {
  ManualTimerFactory timers;
  InstrumentedCallable callable;
  auto timer = timers.ScheduleRepeated(milliseconds(1), callable, TimerOptions::Default);
  timers.Advance(milliseconds(1));
  // Copies made while scheduling and on the first expiry are allowed, so the count is taken after
  // them; the next 20 expiries must not add to it.
  const int copies = callable.counts()->copies.load();
  timers.Advance(milliseconds(20));
  EXPECT_EQ(callable.counts()->calls.load(), 21);
  EXPECT_EQ(callable.counts()->copies.load(), copies) << callable.counts()->ToString();
}

TEST(ManualTimerFactoryTest, TimersMayOutliveTheFactory) {
  boost::shared_ptr<Timer> timer;
  {
    ManualTimerFactory timers;
    timer = timers.ScheduleRepeated(
        milliseconds(1), [] {}, TimerOptions::Default);
  }
  // The timer is still armed when its factory is destroyed, so both Cancel and the release of the
  // handle must work without the factory.
  timer->Cancel();
  timer.reset();
}

}  // namespace
}  // namespace testing
}  // namespace kova

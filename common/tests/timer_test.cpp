#include "common/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "common/detail/asio_timer.h"
#include "common/log.h"
#include "testing/instrumented_callable.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"

namespace kova {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using testing::LogCapture;
using testing::LoopThread;
using testing::ScopedLogLevel;

uint64_t IdOf(const boost::shared_ptr<Timer>& timer) {
  auto* asio = dynamic_cast<impl::AsioTimer*>(timer.get());
  return asio ? asio->id() : 0;
}

std::string Prefix(uint64_t id, const char* state) { return "Timer[" + std::to_string(id) + "#" + state + "]: "; }

// Records when callbacks start; waits for a number of them.
class Starts {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(steady_clock::now());
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::vector<steady_clock::time_point> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<steady_clock::time_point> times_;
};

double Ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `io` on this thread until `done()` holds, the loop runs out of work or `timeout` passes.
// Tests wait on the event they expect rather than on a fixed run time a loaded machine may need.
template <class Predicate>
void RunUntil(boost::asio::io_context& io, Predicate done, milliseconds timeout = milliseconds(10000)) {
  const auto deadline = steady_clock::now() + timeout;
  while (!done() && !io.stopped() && steady_clock::now() < deadline) io.run_one_until(deadline);
}

// Debug and trace lines of the timers are read by most tests.
class TimerTest : public ::testing::Test {
 protected:
  LogCapture capture_;
  ScopedLogLevel level_{core::library_log_level, log_level::kTrace};
};

TEST_F(TimerTest, ZeroDelayFiresOnTheLoopNeverInsideSchedule) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int calls = 0;
  auto timer = factory.Schedule(nanoseconds(0), [&] { ++calls; });
  ASSERT_TRUE(timer);
  EXPECT_EQ(calls, 0);
  io.run();
  EXPECT_EQ(calls, 1);
}

TEST_F(TimerTest, OneShotFiresOnceNotEarlyAndEndsDone) {
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  Starts starts;
  const auto scheduled = steady_clock::now();
  auto timer = factory.Schedule(milliseconds(50), [&] { starts.Record(); });
  ASSERT_TRUE(timer);
  ASSERT_TRUE(starts.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(60));
  loop.Drain();
  ASSERT_EQ(starts.count(), 1u);
  const double after = Ms(starts.times()[0] - scheduled);
  EXPECT_GE(after, 50.0);
  // Only a gross delay counts: a loaded machine may leave the loop thread waiting for a core.
  EXPECT_LT(after, 1000.0);

  const uint64_t id = IdOf(timer);
  capture_.Clear();
  timer->Cancel();
  auto line = capture_.FindText(Prefix(id, "Done") + "cancel is noop in current state");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);
  EXPECT_EQ(line->component, "kova-core");
}

// Sum of the skipped grid points a timer reported ("skipped N cycles").
uint64_t SkippedCycles(const LogCapture& capture, uint64_t id) {
  uint64_t total = 0;
  const std::string needle = "Timer[" + std::to_string(id) + "#";
  for (const auto& m : capture.Messages()) {
    if (m.text.compare(0, needle.size(), needle) != 0) continue;
    auto pos = m.text.find("]: skipped ");
    if (pos != std::string::npos) total += std::stoul(m.text.substr(pos + 11));
  }
  return total;
}

// The grid index (1 = first expiry after scheduling) of each callback a repeated timer started,
// from its log: each start is one period after the previous one plus the points it skipped.
std::vector<uint64_t> GridIndices(const LogCapture& capture, uint64_t id) {
  std::vector<uint64_t> indices;
  uint64_t next = 1;
  const std::string started = Prefix(id, "Scheduled") + "timer handler (status: 0 ";
  const std::string needle = "Timer[" + std::to_string(id) + "#";
  for (const auto& m : capture.Messages()) {
    if (m.text.compare(0, needle.size(), needle) != 0) continue;
    if (m.text.compare(0, started.size(), started) == 0) indices.push_back(next++);
    auto pos = m.text.find("]: skipped ");
    if (pos != std::string::npos) next += std::stoul(m.text.substr(pos + 11));
  }
  return indices;
}

TEST_F(TimerTest, FixedRateStaysOnTheGridOver200Periods) {
  // A callback of 3 ms would drift a timer that re-arms after its callback by 0.6 s here.
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  Starts starts;
  const auto before = steady_clock::now();
  auto timer = factory.ScheduleRepeated(
      milliseconds(10),
      [&] {
        starts.Record();
        std::this_thread::sleep_for(milliseconds(3));
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  ASSERT_TRUE(starts.WaitFor(200, milliseconds(30000)));
  timer->Cancel();
  loop.Drain();
  const auto times = starts.times();
  // A loaded machine may make the loop miss a grid point; those are skipped, not shifted.
  const auto grid = GridIndices(capture_, IdOf(timer));
  ASSERT_GE(grid.size(), 200u);
  ASSERT_GE(times.size(), 200u);
  // No callback starts before its grid point, and the late periods still hit theirs: one that
  // re-armed after its callback would be 450 ms and more off by then. Any single callback may be
  // held up by load, so the closest of the last 50 is what must be on time.
  double closest = std::numeric_limits<double>::max();
  for (size_t i = 0; i < 200; ++i) {
    const double off_grid = Ms(times[i] - before) - 10.0 * static_cast<double>(grid[i]);
    ASSERT_GE(off_grid, 0.0) << "callback " << i << " grid point " << grid[i];
    if (i >= 150) closest = std::min(closest, off_grid);
  }
  EXPECT_LT(closest, 20.0);
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]);
}

TEST_F(TimerTest, BlockedLoopSkipsMissedExpiriesInsteadOfBursting) {
  // A period of 40 ms leaves 20 ms between the grid and where a wrongly re-armed timer would
  // land, far more than a loaded machine delays a wake-up.
  constexpr double kPeriod = 40.0;
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  Starts starts;
  std::atomic<int> calls{0};
  const auto before = steady_clock::now();
  steady_clock::time_point unblocked;
  auto timer = factory.ScheduleRepeated(
      milliseconds(40),
      [&] {
        starts.Record();
        if (++calls == 3) {
          // Blocks the loop for 5.5 periods right after this callback.
          boost::asio::post(loop.io(), [&] {
            std::this_thread::sleep_for(milliseconds(220));
            unblocked = steady_clock::now();
          });
        }
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  ASSERT_TRUE(starts.WaitFor(8));
  timer->Cancel();
  loop.Drain();
  const auto times = starts.times();
  ASSERT_GE(times.size(), 5u);
  EXPECT_GE(SkippedCycles(capture_, IdOf(timer)), 4u);
  // Only the expiry that came due during the block runs late; the following one is back on the
  // grid (a timer re-armed a period after the late one would sit half a period off it).
  size_t bursting = 0;
  for (const auto& t : times) {
    if (t >= unblocked && t < unblocked + milliseconds(20)) ++bursting;
  }
  EXPECT_LE(bursting, 2u);
  // Load delays single callbacks, so the one closest to the grid among those after the late one
  // is checked; a timer re-armed from the late one would keep all of them about 20 ms off.
  double phase = kPeriod;
  for (size_t i = 4; i < times.size(); ++i) phase = std::min(phase, std::fmod(Ms(times[i] - before), kPeriod));
  EXPECT_LT(phase, 10.0) << "fifth callback " << Ms(times[4] - before) << " ms after scheduling";
}

TEST_F(TimerTest, SlowCallbackSkipsTwoOfEveryThreeGridPoints) {
  // 200 ms period, 500 ms callback: starts at +200, +800, +1400 ms. A callback ends 100 ms
  // before the next grid point it may take, so load up to that neither moves a start nor
  // changes what is skipped.
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  Starts starts;
  const auto before = steady_clock::now();
  auto timer = factory.ScheduleRepeated(
      milliseconds(200),
      [&] {
        starts.Record();
        std::this_thread::sleep_for(milliseconds(500));
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  ASSERT_TRUE(starts.WaitFor(3));
  timer->Cancel();
  loop.Drain();
  const auto times = starts.times();
  const double expected[] = {200, 800, 1400};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(Ms(times[i] - before), expected[i]) << "callback " << i;
    EXPECT_LT(Ms(times[i] - before), expected[i] + 100.0) << "callback " << i;
  }
  const std::string skipped = Prefix(IdOf(timer), "Executing") + "skipped 2 cycles";
  EXPECT_EQ(capture_.CountText(skipped), 2u);
  auto line = capture_.FindText(skipped);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);  // above 10 ms: debug, not trace
}

TEST_F(TimerTest, AlignedTimerStartsOnAWholeWallClockSecond) {
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  Starts starts;
  std::vector<int64_t> wall_ms;
  auto timer = factory.ScheduleRepeated(
      std::chrono::seconds(1),
      [&] {
        wall_ms.push_back(
            std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        starts.Record();
      },
      TimerOptions{true});
  ASSERT_TRUE(timer);
  ASSERT_TRUE(starts.WaitFor(3, milliseconds(10000)));
  timer->Cancel();
  loop.Drain();
  // Every callback sits on the grid of whole seconds, one second apart; load may delay any one
  // of them, so it is the closest of three that must start within 20 ms of its second.
  int64_t closest = 1000;
  for (size_t i = 0; i < 3; ++i) {
    closest = std::min(closest, wall_ms[i] % 1000);
    if (i > 0) {
      EXPECT_EQ(wall_ms[i] / 1000 - wall_ms[i - 1] / 1000, 1) << "callback " << i;
    }
  }
  EXPECT_LT(closest, 20) << "callbacks at wall ms " << wall_ms[0] << ", " << wall_ms[1] << ", " << wall_ms[2];
  EXPECT_TRUE(capture_.FindText(Prefix(IdOf(timer), "Init") + "epoch "));
}

TEST_F(TimerTest, CancelFromOwnCallbackStopsARepeatedTimer) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int calls = 0;
  boost::shared_ptr<Timer> timer;
  timer = factory.ScheduleRepeated(
      milliseconds(1),
      [&] {
        if (++calls == 3) timer->Cancel();
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  io.run_for(milliseconds(10000));  // returns as soon as the cancelled timer leaves no work
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(capture_.FindText(Prefix(IdOf(timer), "Cancelled") + "cancelled during user callback"));
}

TEST_F(TimerTest, CancelFromAnotherThreadLetsTheRunningCallbackFinish) {
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  std::promise<void> started, cancelled;
  std::atomic<int> calls{0}, completed{0};
  auto timer = factory.ScheduleRepeated(
      milliseconds(5),
      [&, wait = cancelled.get_future().share()] {
        if (++calls == 1) {
          started.set_value();
          wait.wait();
        }
        ++completed;
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  started.get_future().wait();
  timer->Cancel();
  cancelled.set_value();
  std::this_thread::sleep_for(milliseconds(30));
  loop.Drain();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(completed.load(), 1);
  EXPECT_TRUE(capture_.FindText(Prefix(IdOf(timer), "Cancelled") + "cancelled during user callback"));
}

TEST_F(TimerTest, SecondCancelWarnsAlreadyCancelled) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  auto timer = factory.Schedule(std::chrono::hours(1), [] {});
  ASSERT_TRUE(timer);
  timer->Cancel();
  EXPECT_FALSE(capture_.FindText("already cancelled"));
  timer->Cancel();
  auto line = capture_.FindText(Prefix(IdOf(timer), "Cancelled") + "can't cancel - already cancelled");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kWarning);
  io.run();  // the aborted completion is ignored
  EXPECT_TRUE(capture_.FindText(Prefix(IdOf(timer), "Cancelled") + "ignoring timer handler"));
}

TEST_F(TimerTest, NoCallbackStartsAfterCancelReturnsUnderRacingExpiries) {
  LoopThread loop;
  AsioTimerFactory factory(loop.io());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> spin_us(0, 150);
  for (int i = 0; i < 10000; ++i) {
    capture_.Clear();
    std::atomic<int> calls{0};
    auto timer = factory.ScheduleRepeated(
        std::chrono::microseconds(40), [&] { ++calls; }, TimerOptions::Default);
    ASSERT_TRUE(timer);
    const auto until = steady_clock::now() + std::chrono::microseconds(spin_us(random));
    while (steady_clock::now() < until) {
    }
    timer->Cancel();
    const int at_cancel = calls.load();
    loop.Drain();  // the completion of the cancelled wait (or the expiry already queued) has run
    const int late = calls.load() - at_cancel;
    const uint64_t id = IdOf(timer);
    if (capture_.FindText(Prefix(id, "Scheduled") + "attempting to cancel")) {
      ASSERT_EQ(late, 0) << "iteration " << i;
    } else {
      // Cancel found the callback already under way; only that one may still count.
      ASSERT_TRUE(capture_.FindText(Prefix(id, "Executing") + "attempting to cancel")) << "iteration " << i;
      ASSERT_LE(late, 1) << "iteration " << i;
    }
  }
}

// A second timer whose expiry is already queued on the loop when the first one's callback
// cancels or releases it: its callback must not run.
struct QueuedExpiryCase {
  const char* name;
  bool release;
  const char* state;  // in the CMN702 line
  const char* text;
};

class TimerQueuedExpiryTest : public TimerTest, public ::testing::WithParamInterface<QueuedExpiryCase> {};

TEST_P(TimerQueuedExpiryTest, CallbackDoesNotRunAndCMN702IsLogged) {
  const QueuedExpiryCase& c = GetParam();
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int second_calls = 0;
  boost::shared_ptr<Timer> second;
  auto first = factory.Schedule(milliseconds(1), [&] {
    if (c.release) {
      second.reset();
    } else {
      second->Cancel();
    }
  });
  second = factory.Schedule(milliseconds(1), [&] { ++second_calls; });
  ASSERT_TRUE(first && second);
  const uint64_t id = IdOf(second);
  // Both are due before the loop first looks, so both completions are queued in one pass.
  std::this_thread::sleep_for(milliseconds(5));
  io.run();
  EXPECT_EQ(second_calls, 0);
  auto line = capture_.FindTag("errorCode:CMN702");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(line->text, Prefix(id, c.state) + c.text + " (status: 0 - Success)");
  if (!c.release) {
    capture_.Clear();
    second->Cancel();
    EXPECT_TRUE(capture_.FindText(Prefix(id, "Error") + "cancel is noop in current state"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerQueuedExpiryTest,
    ::testing::Values(QueuedExpiryCase{"Cancelled", false, "Cancelled", "unexpected timer handler"},
                      QueuedExpiryCase{"Released", true, "DESTROYED", "timer handler is not handled"}),
    [](const ::testing::TestParamInfo<QueuedExpiryCase>& info) { return info.param.name; });

TEST_F(TimerTest, ReleasingAScheduledTimerSkipsItsCompletion) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int calls = 0;
  auto timer = factory.Schedule(milliseconds(1), [&] { ++calls; });
  ASSERT_TRUE(timer);
  const uint64_t id = IdOf(timer);
  timer.reset();
  io.run();
  EXPECT_EQ(calls, 0);
  const boost::system::error_code aborted = boost::asio::error::operation_aborted;
  auto line = capture_.FindText(Prefix(id, "DESTROYED") + "timer handler is skipped (status: " +
                                std::to_string(aborted.value()) + " - " + aborted.message() + ")");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);
  EXPECT_FALSE(capture_.FindTag("errorCode:CMN702"));
}

// Notes which thread logged each line, to see where a timer is destroyed.
class ThreadSink : public LogSink {
 public:
  void Write(const LogRecord& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.emplace_back(std::string(r.text), std::this_thread::get_id());
  }
  std::vector<std::pair<std::string, std::thread::id>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::thread::id>> lines;
};

TEST_F(TimerTest, TimerReleasedInItsOwnCallbackDiesAfterItOnTheLoopThread) {
  auto sink = std::make_shared<ThreadSink>();
  auto previous = Logger::SetSink(sink);
  uint64_t id = 0;
  std::thread::id loop_thread;
  {
    LoopThread loop;
    loop_thread = loop.thread_id();
    AsioTimerFactory factory(loop.io());
    std::promise<void> done;
    boost::shared_ptr<Timer> timer;
    std::mutex m;
    std::unique_lock<std::mutex> hold(m);
    timer = factory.Schedule(milliseconds(1), [&] {
      std::lock_guard<std::mutex> lock(m);
      timer.reset();
      KOVA_CORE_LOG(log_level::kInfo).put("callback returns");
      done.set_value();
    });
    ASSERT_TRUE(timer);
    id = IdOf(timer);
    hold.unlock();
    done.get_future().wait();
    loop.Drain();
  }
  Logger::SetSink(previous);
  const auto lines = sink->Lines();
  size_t returns = lines.size(), destroyed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].first == "callback returns") returns = i;
    if (lines[i].first == Prefix(id, "Done") + "is being destroyed") destroyed = i;
  }
  ASSERT_LT(returns, lines.size());
  ASSERT_LT(destroyed, lines.size());
  EXPECT_GT(destroyed, returns);
  EXPECT_EQ(lines[destroyed].second, loop_thread);
}

TEST_F(TimerTest, TimersKeepFiringAfterTheirFactoryIsDestroyed) {
  boost::asio::io_context io;
  int calls = 0;
  boost::shared_ptr<Timer> timer;
  {
    AsioTimerFactory factory(io);
    timer = factory.ScheduleRepeated(
        milliseconds(1), [&] { ++calls; }, TimerOptions::Default);
  }
  ASSERT_TRUE(timer);
  RunUntil(io, [&] { return calls >= 3; });
  EXPECT_GE(calls, 3);
  timer->Cancel();
}

// Callbacks that cancel or release timers (their own or another) while the loop runs them.
struct ReentryCase {
  const char* name;
  bool own;      // act on the timer whose callback runs, else on a second timer
  bool release;  // drop the last pointer, else Cancel
};

class TimerReentryTest : public TimerTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(TimerReentryTest, DoesNotDeadlock) {
  const ReentryCase& c = GetParam();
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int other_calls = 0, calls = 0;
  // Acted on at 1 ms, before it is due; never due in the tests that act on their own timer.
  boost::shared_ptr<Timer> other =
      factory.Schedule(c.own ? std::chrono::hours(1) : milliseconds(5), [&] { ++other_calls; });
  boost::shared_ptr<Timer> timer;
  timer = factory.ScheduleRepeated(
      milliseconds(1),
      [&] {
        ++calls;
        boost::shared_ptr<Timer>& target = c.own ? timer : other;
        if (c.release) {
          target.reset();
        } else if (target) {
          target->Cancel();
        }
        if (!c.own) {
          timer.reset();  // ends the test's loop either way
        }
      },
      TimerOptions::Default);
  ASSERT_TRUE(timer);
  RunUntil(io, [&] { return calls >= 1; });
  io.restart();
  io.run_for(milliseconds(50));  // room for an expiry that should not come
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other_calls, 0);
  if (c.own && !c.release) {
    EXPECT_TRUE(capture_.FindText("cancelled during user callback"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerReentryTest,
                         ::testing::Values(ReentryCase{"CancelOwn", true, false}, ReentryCase{"ReleaseOwn", true, true},
                                           ReentryCase{"CancelOther", false, false},
                                           ReentryCase{"ReleaseOther", false, true}),
                         [](const ::testing::TestParamInfo<ReentryCase>& info) { return info.param.name; });

TEST_F(TimerTest, CancelThatFreesTheLastOwnerThroughTheCallbackIsSafe) {
  // The callback's captures own the timer (a common shape: the timer's owner is kept alive by
  // its own callback). Cancel frees the callback, and with it the timer, while Cancel runs.
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  struct Owner {
    boost::shared_ptr<Timer> timer;
  };
  auto owner = boost::make_shared<Owner>();
  owner->timer = factory.Schedule(std::chrono::hours(1), [owner] { (void)owner; });
  ASSERT_TRUE(owner->timer);
  Timer* raw = owner->timer.get();
  const uint64_t id = IdOf(owner->timer);
  owner.reset();
  raw->Cancel();
  EXPECT_TRUE(capture_.FindText(Prefix(id, "Cancelled") + "is being destroyed"));
  io.run();
}

TEST_F(TimerTest, RepeatedTimerNeverCopiesItsCallbackPerExpiry) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  testing::InstrumentedCallable callable;
  const auto& counts = callable.counts();
  auto timer = factory.ScheduleRepeated(milliseconds(1), callable, TimerOptions::Default);
  ASSERT_TRUE(timer);
  while (counts->calls.load() < 1) io.run_one();
  const int copies = counts->copies.load();
  while (counts->calls.load() < 20) io.run_one();
  EXPECT_EQ(counts->copies.load(), copies) << counts->ToString();
  timer->Cancel();
  io.run();
  EXPECT_EQ(counts->alive.load(), 1) << counts->ToString();  // only the test's own instance
}

TEST_F(TimerTest, IdsAreDistinctAcrossThreadsAndFactories) {
  boost::asio::io_context io;
  AsioTimerFactory first(io), second(io);
  ScopedLogLevel quiet(core::library_log_level, log_level::kInfo);
  std::vector<std::vector<uint64_t>> ids(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto timer = (i % 2 ? first : second).Schedule(std::chrono::hours(1), [] {});
        ids[t].push_back(IdOf(timer));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST_F(TimerTest, NoopTimersAreNeverNullAndNeverFire) {
  NoopTimerFactory factory;
  int calls = 0;
  auto once = factory.Schedule(nanoseconds(-1), [&] { ++calls; });
  auto repeated = factory.ScheduleRepeated(
      nanoseconds(0), [&] { ++calls; }, TimerOptions{true});
  ASSERT_TRUE(once);
  ASSERT_TRUE(repeated);
  capture_.Clear();
  repeated->Cancel();
  auto line = capture_.FindText("cancellation requested");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kDebug);
  EXPECT_EQ(line->text.rfind("NoopTimer[", 0), 0u);
  EXPECT_NE(line->text.find("]: cancellation requested"), std::string::npos);
  EXPECT_EQ(calls, 0);
}

struct RefusedCase {
  const char* name;
  bool repeated;
  nanoseconds interval;
  bool aligned;
  const char* text;  // after "Timer[<id>#Init]: "
};

class TimerRefusedTest : public TimerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TimerRefusedTest, ReturnsNullWithCMN700) {
  const RefusedCase& c = GetParam();
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  auto timer = c.repeated ? factory.ScheduleRepeated(
                                c.interval, [] {}, TimerOptions{c.aligned})
                          : factory.Schedule(c.interval, [] {});
  EXPECT_FALSE(timer);
  auto line = capture_.FindTag("errorCode:CMN700");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(line->text.rfind("Timer[", 0), 0u);
  const std::string tail = std::string("#Init]: ") + c.text;
  ASSERT_GE(line->text.size(), tail.size());
  EXPECT_EQ(line->text.substr(line->text.size() - tail.size()), tail) << line->text;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerRefusedTest,
                         ::testing::Values(RefusedCase{"NegativeDelay", false, nanoseconds(-1), false,
                                                       "schedule failed - interval -1 < 0"},
                                           RefusedCase{"NegativeInterval", true, milliseconds(-2), true,
                                                       "schedule failed - interval -2000000 < 0"},
                                           RefusedCase{"ZeroAlignedInterval", true, nanoseconds(0), true,
                                                       "schedule failed -interval 0 <= 0"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(TimerTest, EmptyCallbackRaisesOnTheLoopThread) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  auto timer = factory.Schedule(nanoseconds(0), boost::function<void()>());
  ASSERT_TRUE(timer);
  EXPECT_THROW(io.run(), boost::bad_function_call);
}

TEST_F(TimerTest, HugeDelayStaysInTheFuture) {
  boost::asio::io_context io;
  AsioTimerFactory factory(io);
  int calls = 0;
  auto once = factory.Schedule(nanoseconds::max(), [&] { ++calls; });
  auto repeated = factory.ScheduleRepeated(
      nanoseconds::max(), [&] { ++calls; }, TimerOptions{true});
  ASSERT_TRUE(once);
  ASSERT_TRUE(repeated);
  io.run_for(milliseconds(20));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kova

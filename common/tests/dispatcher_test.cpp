#include "common/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include "common/log.h"
#include "testing/instrumented_callable.h"
#include "testing/log_capture.h"

namespace kova {
namespace {

using kova::testing::InstrumentedCallable;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;

std::string ThisThreadText() {
  std::ostringstream out;
  out << boost::this_thread::get_id();
  return out.str();
}

// Counts down from n; Wait blocks until it reaches 0.
class Latch {
 public:
  explicit Latch(int n) : count_(n) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

// Counts the pool threads that have ended: each thread that touches it registers once, and the
// thread-local destructor runs at that thread's exit.
std::atomic<int> g_threads_ended{0};
struct ThreadExitCounter {
  ~ThreadExitCounter() { g_threads_ended.fetch_add(1); }
};
void RegisterThreadExit() {
  thread_local ThreadExitCounter counter;
  (void)counter;
}

TEST(AsioDispatcherTest, DispatchRunsInlineOnlyWhenOnTheDispatcher) {
  AsioDispatcher dispatcher;
  std::vector<std::string> order;
  dispatcher.Post([&] {
    dispatcher.Dispatch([&] { order.push_back("inner dispatch"); });
    order.push_back("after dispatch");
    dispatcher.Post([&] { order.push_back("inner post"); });
    order.push_back("after post");
    dispatcher.Stop(false);
  });
  dispatcher.Run(1);
  EXPECT_EQ(order, (std::vector<std::string>{"inner dispatch", "after dispatch", "after post", "inner post"}));

  // From a thread that is not running the loop, Dispatch only queues.
  bool ran = false;
  std::thread other([&] { dispatcher.Dispatch([&] { ran = true; }); });
  other.join();
  EXPECT_FALSE(ran);
  dispatcher.Post([&] { dispatcher.Stop(false); });
  dispatcher.Run(1);
  EXPECT_TRUE(ran);
}

TEST(AsioDispatcherTest, PostBeforeAnyRunWaitsForTheRun) {
  AsioDispatcher dispatcher;
  std::atomic<bool> ran{false};
  dispatcher.Post([&] { ran = true; });
  EXPECT_FALSE(ran);
  dispatcher.RunAsync(1);
  dispatcher.StopAndWait(false);
  EXPECT_TRUE(ran);
}

TEST(AsioDispatcherTest, RunsAddUpAndStopAndWaitJoinsEveryThread) {
  AsioDispatcher dispatcher;
  g_threads_ended = 0;
  std::mutex mutex;
  std::set<std::thread::id> ids;
  Latch all_in(4);
  dispatcher.RunAsync(2);
  dispatcher.RunAsync(2);
  // Each callback holds its thread until all four run at once, so four distinct threads must
  // have taken one each.
  for (int i = 0; i < 4; ++i) {
    dispatcher.Post([&] {
      RegisterThreadExit();
      {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      all_in.CountDown();
      all_in.Wait();
    });
  }
  dispatcher.StopAndWait(false);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(g_threads_ended.load(), 4);
}

TEST(AsioDispatcherTest, BlockingRunOfSeveralThreadsUsesNewThreadsAndWaitsForThem) {
  AsioDispatcher dispatcher;
  std::mutex mutex;
  std::set<std::thread::id> ids;
  Latch both_in(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    dispatcher.Post([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      both_in.CountDown();
      both_in.Wait();
      // Stops are not made concurrently with each other: the last callback makes the one stop.
      if (done.fetch_add(1) == 1) dispatcher.Stop(false);
    });
  }
  dispatcher.Run(2);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(AsioDispatcherTest, RunOfZeroThreadsWithoutEarlierRunReturnsAtOnce) {
  AsioDispatcher dispatcher;
  dispatcher.Run(0);
  // RunAsync(0) starts nothing either: a posted callback stays queued.
  bool ran = false;
  dispatcher.Post([&] { ran = true; });
  dispatcher.RunAsync(0);
  dispatcher.StopAndWait(false);
  EXPECT_FALSE(ran);
}

TEST(AsioDispatcherTest, ForcedStopLeavesQueuedCallbacksForTheNextRun) {
  AsioDispatcher dispatcher;
  std::vector<int> ran;
  dispatcher.Post([&] {
    ran.push_back(1);
    dispatcher.Post([&] { ran.push_back(2); });
    dispatcher.Post([&] {
      ran.push_back(3);
      dispatcher.Stop(false);
    });
    dispatcher.Stop(true);
  });
  dispatcher.Run(1);
  EXPECT_EQ(ran, std::vector<int>{1});
  dispatcher.Run(1);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(AsioDispatcherTest, ForcedStopInterruptsACallbackBlockedAtAnInterruptionPoint) {
  AsioDispatcher dispatcher;
  Latch started(1);
  std::atomic<bool> interrupted{false};
  dispatcher.Post([&] {
    started.CountDown();
    try {
      boost::this_thread::sleep_for(boost::chrono::hours(1));
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
      throw;  // ends only this thread
    }
  });
  dispatcher.RunAsync(1);
  started.Wait();
  dispatcher.StopAndWait(true);
  EXPECT_TRUE(interrupted);
}

TEST(AsioDispatcherTest, DrainingStopKeepsThreadsRunningUntilAnArmedTimerFires) {
  AsioDispatcher dispatcher;
  std::atomic<bool> fired{false};
  boost::asio::steady_timer timer(dispatcher.io_service(), std::chrono::milliseconds(50));
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  dispatcher.RunAsync(2);
  dispatcher.Stop(false);
  // Had the threads left at the stop, no thread would have run the timer's completion.
  dispatcher.StopAndWait(false);
  EXPECT_TRUE(fired);
}

TEST(AsioDispatcherTest, DestructorOverACallersLoopWaitsForTheLoopsOtherWork) {
  boost::asio::io_context io;
  std::atomic<bool> fired{false};
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
  {
    AsioDispatcher dispatcher(io);
    EXPECT_EQ(&dispatcher.io_service(), &io);
    dispatcher.RunAsync(1);
    timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  }
  EXPECT_TRUE(fired);
}

TEST(AsioDispatcherTest, PointerConstructorOwnsALoopOnlyWhenGivenNull) {
  boost::asio::io_context io;
  AsioDispatcher on_callers(&io);
  AsioDispatcher owning(static_cast<boost::asio::io_context*>(nullptr));
  EXPECT_EQ(&on_callers.io_service(), &io);
  EXPECT_NE(&owning.io_service(), &io);
}

TEST(AsioDispatcherTest, StopAndWaitOnAPoolThreadThrowsAfterStopping) {
  AsioDispatcher dispatcher;
  std::string message;
  std::string expected;
  Latch done(1);
  dispatcher.Post([&] {
    expected = "AsioDispatcher[" + std::to_string(dispatcher.id()) +
               "]::StopAndWait: - joining thread group from one of its thread (" + ThisThreadText() +
               ") will cause deadlock!";
    try {
      dispatcher.StopAndWait(false);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    done.CountDown();
  });
  dispatcher.RunAsync(1);
  // Stops are not made concurrently: wait for the failed one before joining.
  done.Wait();
  // The failed call has already released the guard: the pool thread ends by itself.
  dispatcher.StopAndWait(false);
  EXPECT_EQ(message, expected);
}

TEST(AsioDispatcherTest, StopAndWaitOnTheCallersThreadOfRunStopsTheRun) {
  AsioDispatcher dispatcher;
  bool threw = false;
  dispatcher.Post([&] {
    try {
      dispatcher.StopAndWait(false);
    } catch (...) {
      threw = true;
    }
  });
  dispatcher.Run(1);
  EXPECT_FALSE(threw);
}

TEST(AsioDispatcherTest, EmptyCallbackThrowsOutOfRunOnTheCallersThread) {
  AsioDispatcher dispatcher;
  dispatcher.Post(boost::function<void()>());
  EXPECT_THROW(dispatcher.Run(1), boost::bad_function_call);
}

TEST(AsioDispatcherTest, LogsRunAndStopSteps) {
  LogCapture capture;
  ScopedLogLevel level(core::library_log_level, log_level::kTrace);
  AsioDispatcher dispatcher;
  const std::string prefix = "AsioDispatcher[" + std::to_string(dispatcher.id()) + "]: ";
  dispatcher.RunAsync(2);
  dispatcher.StopAndWait(true);

  std::vector<std::string> texts;
  for (const auto& m : capture.Messages()) {
    EXPECT_EQ(m.component, "kova-core");
    EXPECT_EQ(m.tag, "");
    texts.push_back(m.text);
  }
  const std::vector<std::pair<int, std::string>> expected_start = {
      {log_level::kTrace, "created"},
      {log_level::kInfo, "run(num_threads: 2, blocking: false)"},
      {log_level::kInfo, "reset io_service"},
      {log_level::kInfo, "create io_service work"},
      {log_level::kInfo, "create 2 thread(s)"},
  };
  const auto messages = capture.Messages();
  ASSERT_GE(messages.size(), expected_start.size() + 2);
  for (size_t i = 0; i < expected_start.size(); ++i) {
    EXPECT_EQ(messages[i].level, expected_start[i].first);
    EXPECT_EQ(messages[i].text, prefix + expected_start[i].second);
  }
  for (size_t i = expected_start.size(); i < expected_start.size() + 2; ++i) {
    EXPECT_EQ(messages[i].level, log_level::kInfo);
    EXPECT_TRUE(messages[i].text.rfind(prefix + "thread ", 0) == 0) << messages[i].text;
    EXPECT_NE(messages[i].text.find(" created"), std::string::npos) << messages[i].text;
  }
  const std::vector<std::string> expected_stop = {
      "stop(force: true)",       "releasing io_service work",
      "stopping io_service",     "interrupting all threads",
      "stopped",                 "waiting for all async work to complete",
      "all async work done",
  };
  std::vector<std::string> stop_texts(texts.begin() + expected_start.size() + 2, texts.end());
  ASSERT_EQ(stop_texts.size(), expected_stop.size());
  for (size_t i = 0; i < expected_stop.size(); ++i) EXPECT_EQ(stop_texts[i], prefix + expected_stop[i]);
  EXPECT_EQ(messages[expected_start.size() + 2].level, log_level::kDebug);
}

// A burst posted from another thread while the loop's one thread is busy reaches the loop as
// one handler: the loop is woken once for it, not once per callback.
TEST(AsioDispatcherTest, BurstPostedToABusyLoopRunsInOrderAsOneLoopHandler) {
  AsioDispatcher dispatcher;
  Latch held(1);
  Latch release(1);
  std::vector<int> order;
  dispatcher.Post([&] {
    held.CountDown();
    release.Wait();
  });
  size_t handlers = 0;
  std::thread loop([&] { handlers = dispatcher.io_service().run(); });
  held.Wait();
  for (int i = 0; i < 100; ++i) dispatcher.Post([&order, i] { order.push_back(i); });
  release.CountDown();
  loop.join();
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_LE(handlers, 2u);
}

// A callback posted from another thread while a callback runs keeps its place among the
// loop's handlers: it runs before a handler the running callback gives to the loop afterwards.
TEST(AsioDispatcherTest, CallbackPostedDuringACallbackGoesBeforeLaterLoopHandlers) {
  AsioDispatcher dispatcher;
  std::vector<std::string> order;  // touched only on the loop's thread
  std::promise<void> done;
  dispatcher.Post([&] {
    std::thread poster([&] { dispatcher.Post([&] { order.push_back("posted meanwhile"); }); });
    poster.join();
    boost::asio::post(dispatcher.io_service(), [&] {
      order.push_back("given to the loop after");
      done.set_value();
    });
  });
  dispatcher.RunAsync(1);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  dispatcher.StopAndWait(false);
  EXPECT_EQ(order, (std::vector<std::string>{"posted meanwhile", "given to the loop after"}));
}

// Several posters against a loop of one thread: every callback runs once, each poster's in the
// order it posted them, also when callbacks post more.
TEST(AsioDispatcherTest, ConcurrentPostersKeepTheirOrderOnAOneThreadLoop) {
  constexpr int kPosters = 4;
  constexpr int kEach = 5000;
  AsioDispatcher dispatcher;
  std::vector<int> next(kPosters, 0);  // touched only on the loop's thread
  int out_of_order = 0;
  int reposted = 0;
  std::atomic<int> ran{0};
  dispatcher.RunAsync(1);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        dispatcher.Post([&, p, i] {
          if (next[p] != i) ++out_of_order;
          next[p] = i + 1;
          if (i % 100 == 0) dispatcher.Post([&] { ++reposted; });
          ++ran;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  dispatcher.StopAndWait(false);
  EXPECT_EQ(ran.load(), kPosters * kEach);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(reposted, kPosters * kEach / 100);
}

// Callbacks queued before the threads start still spread over them: each one below waits
// until all of them run at once.
TEST(AsioDispatcherTest, CallbacksPostedBeforeAPoolStartsRunInParallel) {
  AsioDispatcher dispatcher;
  constexpr int kThreads = 3;
  std::atomic<int> in{0};
  std::atomic<int> together{0};
  for (int i = 0; i < kThreads; ++i) {
    dispatcher.Post([&] {
      in.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (in.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (in.load() == kThreads) together.fetch_add(1);
    });
  }
  dispatcher.RunAsync(kThreads);
  dispatcher.StopAndWait(false);
  EXPECT_EQ(together.load(), kThreads);
}

TEST(ManualDispatcherTest, EveryRunCallsEveryQueuedCallbackOnceMore) {
  LogCapture capture;
  ScopedLogLevel level(core::library_log_level, log_level::kTrace);
  ManualDispatcher dispatcher;
  int first = 0;
  int second = 0;
  dispatcher.Post([&] { ++first; });
  dispatcher.Dispatch([&] { ++second; });  // queued like Post, never inline
  EXPECT_EQ(first + second, 0);
  dispatcher.Run();
  dispatcher.Run();
  dispatcher.Stop(true);  // ignored
  dispatcher.Run();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);
  EXPECT_EQ(capture.CountText("ManualDispatcher: Running 2 callbacks"), 3u);
  EXPECT_TRUE(capture.FindText("ManualDispatcher: ignoring Stop(force=true)"));
  EXPECT_TRUE(capture.FindText("ManualDispatcher: posting"));
  EXPECT_TRUE(capture.FindText("ManualDispatcher: dispatching"));
}

TEST(ManualDispatcherTest, CallbackPostedDuringAPassRunsFromTheNextPass) {
  ManualDispatcher dispatcher;
  std::vector<std::string> calls;
  bool posted = false;
  dispatcher.Post([&] {
    calls.push_back("outer");
    if (!posted) {
      posted = true;
      // Enough posts to force the queue to reallocate under the running pass.
      for (int i = 0; i < 64; ++i) dispatcher.Post([&calls, i] { if (i == 0) calls.push_back("inner"); });
    }
  });
  dispatcher.Run();
  EXPECT_EQ(calls, std::vector<std::string>{"outer"});
  dispatcher.Run();
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "outer", "inner"}));
}

// A dispatcher that owns its queue destroys the callbacks still in it, unrun.
template <class D>
class DestructionTest : public ::testing::Test {};
using QueueOwningDispatchers = ::testing::Types<AsioDispatcher, ManualDispatcher, NoopDispatcher>;
TYPED_TEST_SUITE(DestructionTest, QueueOwningDispatchers);

TYPED_TEST(DestructionTest, QueuedCallbacksAreDestroyedUnrun) {
  InstrumentedCallable callable;
  auto counts = callable.counts();
  {
    TypeParam dispatcher;
    dispatcher.Post(callable);
    dispatcher.Post(callable);
  }
  EXPECT_EQ(counts->calls.load(), 0);
  EXPECT_EQ(counts->alive.load(), 1);  // only the test's own instance is left
}

// Records when the loop's services are destroyed, the last step of the loop's destruction.
class LoopLifetime : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;
  explicit LoopLifetime(boost::asio::io_context& io) : boost::asio::io_context::service(io) {}
  ~LoopLifetime() override {
    if (gone != nullptr) *gone = true;
  }
  std::atomic<bool>* gone = nullptr;

 private:
  void shutdown() override {}
};
boost::asio::io_context::id LoopLifetime::id;

// What an unrun callback holds (a socket, a timer) may need its loop when it is released.
TEST(AsioDispatcherTest, UnrunCallbacksAreReleasedWhileTheOwnedLoopStillExists) {
  std::atomic<bool> loop_gone{false};
  std::vector<int> released_after_the_loop;
  {
    AsioDispatcher dispatcher;
    boost::asio::use_service<LoopLifetime>(dispatcher.io_service()).gone = &loop_gone;
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<void> probe(nullptr, [&](void*) { released_after_the_loop.push_back(loop_gone.load()); });
      dispatcher.Post([probe] {});
    }
  }
  EXPECT_EQ(released_after_the_loop, (std::vector<int>{0, 0, 0}));
}

TEST(NoopDispatcherTest, RunsNothingAndLogsWhatItIgnores) {
  LogCapture capture;
  ScopedLogLevel level(core::library_log_level, log_level::kTrace);
  InstrumentedCallable callable;
  {
    NoopDispatcher dispatcher;
    dispatcher.Post(callable);
    dispatcher.Dispatch(callable);
    dispatcher.Run();
    dispatcher.Stop(false);
  }
  EXPECT_EQ(callable.counts()->calls.load(), 0);
  const std::vector<std::pair<int, std::string>> expected = {
      {log_level::kTrace, "NoopDispatcher: created"},
      {log_level::kDebug, "NoopDispatcher: ignoring Post()"},
      {log_level::kDebug, "NoopDispatcher: ignoring Dispatch()"},
      {log_level::kDebug, "NoopDispatcher: ignoring Run()"},
      {log_level::kDebug, "NoopDispatcher: ignoring Stop(force=false)"},
      {log_level::kTrace, "NoopDispatcher: is being destroyed"},
  };
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messages[i].level, expected[i].first);
    EXPECT_EQ(messages[i].text, expected[i].second);
  }
}

}  // namespace
}  // namespace kova

/*
 * Checks the network services in two settings: built by make_NetProvider on a dispatcher the test
 * owns, and inside KovaNetProvider, a runner with a dispatcher of its own that can be run, stopped
 * and run again. Cases that depend on process-wide numbering, signals or a runner's whole life run
 * in a forked child. There a LogCapture collects the library's log lines, the body ends the
 * process with a distinct code at the first failed check, and the parent expects exit code 0. Most
 * of what the runner does is observed through those log lines, so their wording is part of what
 * the tests fix.
 */
#include "net/net_provider.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "net/error.h"
#include "net/kova_net_provider.h"
#include "net/log.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"

namespace kova {
namespace net {
namespace {

using kova::testing::ChildResult;
using kova::testing::LogCapture;
using kova::testing::RunInChild;
using kova::testing::ScopedLogLevel;

// Ends the child with `code` when `ok` is false (assertions do not cross the fork).
void Require(bool ok, int code) {
  // _Exit ends the process at once, without running destructors or exit handlers, so a failed
  // check can't get stuck in the teardown of a running loop. The code tells the parent which check
  // failed; keep codes distinct within one child body and never 0, which means success.
  if (!ok) std::_Exit(code);
}

// The numbers count up over the whole process, so the test needs a fresh child: other tests in
// this program make providers too and would use up 0 and 1. The dispatcher is never started, as
// only the log lines matter and not the answers.
TEST(NetProviderTest, ProvidersOfAProcessAreNumberedFromZero) {
  const ChildResult result = RunInChild([] {
    LogCapture capture;
    ScopedLogLevel level(library_log_level, log_level::kTrace);
    kova::AsioDispatcher dispatcher;
    kova::AsioTimerFactory timers(dispatcher.io_service());
    auto first = make_NetProvider(dispatcher, timers);
    auto second = make_NetProvider(dispatcher, timers);
    Require(capture.FindText("NetTransport[0]").has_value(), 2);
    Require(capture.FindText("NetTransport[1]").has_value(), 3);
    // The resolvers are made to log by giving them a request; the empty handlers are there because
    // the result is of no interest.
    first->name_resolver().Resolve("localhost", [](const std::string&, const boost::optional<HostNameResolver::AddressList>&,
                                                   const boost::system::error_code&) {});
    second->name_resolver().Resolve("localhost", [](const std::string&, const boost::optional<HostNameResolver::AddressList>&,
                                                    const boost::system::error_code&) {});
    Require(capture.FindText("NetNameResolver[0]").has_value(), 4);
    Require(capture.FindText("NetNameResolver[1]").has_value(), 5);
    first->Shutdown();
    second->Shutdown();
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
}

// After Shutdown the services must still answer calls: the resolver reports an error to its
// handler, the transport returns an error result, a second Shutdown does not throw, and the
// security part still hands out its default server context.
TEST(NetProviderTest, ShutDownServicesRefuseWorkAndStayUsable) {
  LogCapture capture;
  kova::AsioDispatcher dispatcher;
  kova::AsioTimerFactory timers(dispatcher.io_service());
  dispatcher.RunAsync(1);
  auto provider = make_NetProvider(dispatcher, timers);
  provider->Shutdown();
  // Filled on the loop thread and read here through its future. A second answer would make
  // set_value throw, so the handler may be called only once.
  std::promise<boost::system::error_code> answered;
  provider->name_resolver().Resolve(
      "localhost", [&](const std::string&, const boost::optional<HostNameResolver::AddressList>&,
                      const boost::system::error_code& ec) {
        answered.set_value(ec);
      });
  // Taking the future after Resolve loses nothing: the promise keeps an answer that was set
  // earlier.
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const boost::system::error_code ec = future.get();
  EXPECT_STREQ(ec.category().name(), "kova.net");
  EXPECT_EQ(ec.message(), "Shut down");
  auto made = provider->transport().NewConnection(Endpoint("tcp://127.0.0.1:1"), ConnectionOptions());
  ASSERT_TRUE(made.has_error_code());
  EXPECT_EQ(made.error_code().value(), 3);
  EXPECT_STREQ(made.error_code().category().name(), "kova.net");
  EXPECT_NO_THROW(provider->Shutdown());
  EXPECT_FALSE(provider->security().default_server_context() == nullptr);
  // The loop is stopped while the provider, the timers and the promise used by its handlers are
  // still in scope.
  dispatcher.StopAndWait(false);
}

// ---- the stand-alone runner, each case in a child ----

ChildResult InChild(const std::function<void(LogCapture&)>& body, int timeout_seconds = 30) {
  // The capture and the log level are created inside the child and before the body runs. A runner
  // local to the body is therefore destroyed first, and the lines its destructor logs are still
  // captured. The body is copied into the closure, and the default limit of 30 seconds has to
  // exceed the longest wait in it.
  return RunInChild(
      [body] {
        LogCapture capture;
        ScopedLogLevel level(library_log_level, log_level::kTrace);
        body(capture);
      },
      timeout_seconds);
}

// Uses the steady clock, so a change of the system time can't distort a measured run.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uses two children: an idle runner must come back at about its timeout, while one with a timer
// pending must stay until that timer has fired.
TEST(KovaNetProviderTest, RunForReturnsAfterItsTimeoutOrAfterQueuedWork) {
  const ChildResult plain = InChild([](LogCapture& capture) {
    KovaNetProvider runner(KovaNetProvider::Options{});
    const auto start = std::chrono::steady_clock::now();
    runner.RunFor(std::chrono::milliseconds(2000), 1);
    const double took = SecondsSince(start);
    // For a timeout of 2 s the accepted range is 1.9 to 3.0 s, which leaves a little slack below
    // and more above for a slow machine.
    Require(took > 1.9 && took < 3.0, 2);
    for (const char* line : {"KovaNetProvider: run timeout", "KovaNetProvider: stopping", "KovaNetProvider: stopped"})
      Require(capture.FindText(line).has_value(), 3);
  });
  EXPECT_TRUE(plain.ExitedWith(0)) << plain.exit_code << plain.output;

  const ChildResult busy = InChild([](LogCapture&) {
    KovaNetProvider runner(KovaNetProvider::Options{});
    std::atomic<bool> fired{false};
    // The timer is due at 3 s but the run times out at 0.5 s. If the timeout cut off queued work,
    // RunFor would return early with `fired` still false; instead it has to last more than 2.9 s.
    auto timer = runner.timers().Schedule(std::chrono::seconds(3), [&] { fired = true; });
    const auto start = std::chrono::steady_clock::now();
    runner.RunFor(std::chrono::milliseconds(500), 1);
    Require(fired && SecondsSince(start) > 2.9, 2);
  });
  EXPECT_TRUE(busy.ExitedWith(0)) << busy.exit_code << busy.output;
}

// Runs a runner with signal handling in a child, sends `sig` from the parent once the child
// says it is running, and returns the child's result.
ChildResult RunUntilSignal(const std::string& config_value, int sig) {
  // Carries the child's pid to the sender thread in the parent: ready[0] is the reading end,
  // ready[1] the writing end, and the fork gives the child copies of both.
  int ready[2];
  if (::pipe(ready) != 0) return ChildResult();
  std::thread sender;
  const ChildResult result = [&] {
    // The fork must not catch the sender half-started: the child would inherit whatever lock
    // the new thread held (the sanitizers' allocator among them) and hang on it.
    std::promise<void> started;
    // Blocks in read until a pid arrives. The check for pid > 0 matters, because kill with pid 0
    // would signal the whole process group, the test program included.
    sender = std::thread([&] {
      started.set_value();
      pid_t pid = 0;
      // The child writes once its signal handler is installed and its loop runs.
      if (::read(ready[0], &pid, sizeof pid) == sizeof pid && pid > 0) ::kill(pid, sig);
    });
    started.get_future().wait();
    return InChild([&](LogCapture& capture) {
      boost::property_tree::ptree config;
      if (!config_value.empty()) config.put("provider.stop_on_signals", config_value);
      KovaNetProvider runner(config);
      const pid_t self = ::getpid();
      // Posted before Run, so it can't execute until the loop does; the pid thus reaches the
      // parent no earlier than the signal can be handled.
      runner.dispatcher().Post([&] {
        if (::write(ready[1], &self, sizeof self) != sizeof self) std::_Exit(4);
      });
      // Returns only if the signal stops the run. With signal handling switched off, the signal
      // ends the process here and the check below is never reached.
      runner.Run(1);
      Require(capture.FindText("KovaNetProvider: got signal " + std::to_string(sig)).has_value(), 2);
    });
  }();
  // A child that ended without reading leaves the sender waiting: wake it.
  const pid_t none = 0;
  (void)!::write(ready[1], &none, sizeof none);
  // Joined before the pipe is closed, so the thread never reads from a descriptor that is closed
  // or already reused.
  sender.join();
  ::close(ready[0]);
  ::close(ready[1]);
  return result;
}

TEST(KovaNetProviderTest, SignalsStopARunUnlessTheConfigurationSwitchesThemOff) {
  struct Case {
    std::string value;
    int sig;
    bool stops;
  };
  // An empty value is not put into the configuration and so covers the default. Unknown words such
  // as "maybe" and "true " with a trailing space leave signal handling on; of the values tried,
  // only "false" turns it off.
  const Case cases[] = {{"", SIGTERM, true},      {"", SIGINT, true},       {"true ", SIGTERM, true},
                        {"1", SIGTERM, true},     {"maybe", SIGTERM, true}, {"yes", SIGTERM, true},
                        {"false", SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "' signal " + std::to_string(c.sig));
    const ChildResult result = RunUntilSignal(c.value, c.sig);
    if (c.stops) {
      EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
    } else {
      // Without a handler SIGTERM keeps its default action, so the child is killed by the signal
      // instead of exiting with a code.
      EXPECT_TRUE(result.KilledBy(SIGTERM)) << result.exit_code << result.output;
    }
  }
}

// Walks one runner through its states: Stop while idle is only logged, Run during a run is
// refused, and a stopped runner can be started again.
TEST(KovaNetProviderTest, RunStopAndRunAgain) {
  const ChildResult result = InChild([](LogCapture& capture) {
    KovaNetProvider runner(KovaNetProvider::Options{});
    runner.Stop();
    Require(capture.FindText("KovaNetProvider: can't stop - not running").has_value(), 2);
    Require(!capture.FindText("KovaNetProvider: stopping").has_value(), 3);
    runner.RunAsync(1);
    // The runner is already running, so this must log NET200 and return. If it waited for the run
    // to end, Stop below would never be reached.
    runner.Run(1);
    Require(capture.FindTag("errorCode:NET200").has_value(), 4);
    runner.Stop();
    Require(capture.FindText("KovaNetProvider: stopped").has_value(), 5);
    std::atomic<int> ran{0};
    // Posted while nothing runs: the work stays queued and is executed exactly once by the next
    // RunFor.
    runner.dispatcher().Post([&] { ++ran; });
    runner.RunFor(std::chrono::milliseconds(100), 1);
    Require(ran == 1, 6);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
}

// Exit code 0 shows that the runner's destructor finished too, since the body returns only after
// it. The first child stops by timeout and runs again, the second stops by signal and is destroyed
// as soon as the stop is logged.
TEST(KovaNetProviderTest, StopsFromPoolThreadsLeaveACleanDestruction) {
  const ChildResult timed = InChild([](LogCapture& capture) {
    KovaNetProvider runner(KovaNetProvider::Options{});
    runner.RunFor(std::chrono::milliseconds(500), 2);
    Require(capture.FindText("KovaNetProvider: stopped").has_value(), 2);
    runner.RunFor(std::chrono::milliseconds(200), 2);
  });
  EXPECT_TRUE(timed.ExitedWith(0)) << timed.exit_code << timed.output;

  const ChildResult signalled = InChild([](LogCapture& capture) {
    KovaNetProvider::Options options;
    options.stop_on_signals = true;
    KovaNetProvider runner(options);
    // Signal handling must be in place when RunAsync returns, or the SIGTERM sent next would kill
    // the child.
    runner.RunAsync(2);
    ::kill(::getpid(), SIGTERM);
    Require(kova::testing::WaitUntil([&] { return capture.FindText("KovaNetProvider: stopped").has_value(); }), 2);
  });
  EXPECT_TRUE(signalled.ExitedWith(0)) << signalled.exit_code << signalled.output;
}

TEST(KovaNetProviderTest, DestroyingARunningRunnerStopsInOrder) {
  const ChildResult result = InChild([](LogCapture& capture) {
    {
      KovaNetProvider runner(KovaNetProvider::Options{});
      runner.RunAsync(1);
      // Gives the transport a live listener to deal with during destruction. Port 0 lets the
      // system pick a free one, and the accept handler can stay empty as nobody connects.
      runner.net().transport().Listen(Endpoint("tcp://127.0.0.1:0"), NetTransport::AcceptHandler());
    }
    // Read after the inner scope has ended, so the destructor's lines are included.
    const auto messages = capture.Messages();
    int destroying = -1, shutdown = -1, destroyed = -1;
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string& text = messages[i].text;
      if (text.find("KovaNetProvider: is being destroyed") != std::string::npos) destroying = int(i);
      // Takes the first line with "] Shutdown", as several services may log one; the two other
      // indexes keep the last match.
      if (shutdown < 0 && text.find("] Shutdown") != std::string::npos) shutdown = int(i);
      if (text.find("KovaNetProvider: is destroyed") != std::string::npos) destroyed = int(i);
    }
    // An index of -1 means the line never came, and the comparison rejects that as well. Positions
    // 4, 7 and 12 would pass; a shutdown at 3 with destruction starting at 4 would not.
    Require(destroying >= 0 && shutdown > destroying && destroyed > shutdown, 2);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
}

}  // namespace
}  // namespace net
}  // namespace kova

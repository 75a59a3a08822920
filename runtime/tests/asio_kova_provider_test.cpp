// The runtime provider: configuration, running and stopping, signals (in forked children),
// destruction and the failures of building and stopping.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/asio_kova_provider_impl.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using kova::testing::LogCapture;
using kova::testing::ProviderOptions;
using kova::testing::RunInChild;
using kova::testing::ScopedLogLevel;
using kova::testing::ThreadRecorder;
using kova::testing::WaitUntil;
using boost::property_tree::ptree;

// Exercises AsioKovaProvider through its public calls and, where those cannot reach, through its
// impl. Tests post work to the user dispatcher, which is served only while the provider runs, and
// then read the outcome from atomics, thread ids or captured log lines. The captured text and
// level of a line often tell a refused call from an accepted one, since Stop on a stopped provider
// only logs. Cases that end in a signal or an abort run in a child process, and the parent judges
// how the child ended. The fixture supplies the log levels and the capture that the tests share.
class ProviderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so both levels are set before
  // the capture begins and stay set until it has ended.
  ScopedLogLevel core_{core::library_log_level, 6};
  ScopedLogLevel rpc_{rpc::library_log_level, 6};
  LogCapture logs_;
};

// ---------------------------------------------------------------------------------------------
// Configuration

struct FlagCase {
  const char* value;  // nullptr: key absent
  int parsed;         // 1 true, 0 false, -1 leaves the options' value
};

// "yes" stands for a key that is present but does not read as a flag; it must act exactly like the
// absent key in the last entry.
const FlagCase kFlagCases[] = {{"1", 1}, {"true", 1}, {"0", 0}, {"false", 0}, {"yes", -1}, {nullptr, -1}};

// Builds the same configuration through either parser. Both keys get the same value, so one flag
// case drives signals and live core together. A null value yields an empty provider section, not a
// missing one.
ptree Tree(bool json, const char* value) {
  std::stringstream text;
  if (json) {
    // JSON accepts 1, 0, true and false bare, but a bare yes would be a syntax error and read_json
    // would throw, so only that value is quoted. The tree stores plain text, so both formats hand
    // the provider the same strings.
    const std::string v = value == nullptr ? "" : (std::string(value) == "yes" ? "\"yes\"" : value);
    text << "{\"provider\": {";
    if (value) text << "\"stop_on_signals\": " << v << ", \"livecore_on_block\": " << v;
    text << "}}";
  } else {
    text << "<provider>";
    if (value) text << "<stop_on_signals>" << value << "</stop_on_signals><livecore_on_block>" << value
                    << "</livecore_on_block>";
    text << "</provider>";
  }
  ptree tree;
  if (json) {
    boost::property_tree::read_json(text, tree);
  } else {
    boost::property_tree::read_xml(text, tree);
  }
  return tree;
}

enum class Ctor { kOptionsOff, kOptionsOn, kConfigOnly };

// Every configuration passes through one of these constructors, so a case can compare an explicit
// flag with each constructor's own default. The switch has no default label, which lets the
// compiler warn about an enumerator that is not handled.
std::unique_ptr<AsioKovaProvider> Make(Ctor ctor, const ptree& config) {
  switch (ctor) {
    case Ctor::kOptionsOff:
      return std::unique_ptr<AsioKovaProvider>(new AsioKovaProvider(ProviderOptions(false, false), config, "cfg"));
    case Ctor::kOptionsOn:
      return std::unique_ptr<AsioKovaProvider>(new AsioKovaProvider(ProviderOptions(true, true), config, "cfg"));
    case Ctor::kConfigOnly:
      break;
  }
  return std::unique_ptr<AsioKovaProvider>(new AsioKovaProvider(config, "cfg"));
}

// Runs 2 formats x 6 flag cases x 3 constructors, 36 combinations, each checked once for signals
// and once for live core. For example, "0" with kOptionsOn expects both off, while "yes" with
// kConfigOnly expects signals on and live core off.
TEST_F(ProviderTest, FlagsFromXmlAndJsonTreesOverrideTheOptions) {
  kova::testing::TempDir cores;
  kova::testing::ScopedTestNode node(cores.path());
  int written = 0;
  for (bool json : {false, true}) {
    for (const FlagCase& flag : kFlagCases) {
      for (Ctor ctor : {Ctor::kOptionsOff, Ctor::kOptionsOn, Ctor::kConfigOnly}) {
        const std::string label = std::string(json ? "json " : "xml ") + (flag.value ? flag.value : "<absent>") +
                                  " ctor " + std::to_string(static_cast<int>(ctor));
        // Defaults: options off (false, false), on (true, true), config only (true, false).
        const bool signals =
            flag.parsed >= 0 ? flag.parsed == 1 : (ctor == Ctor::kOptionsOn || ctor == Ctor::kConfigOnly);
        // Differs from the signals default only for kConfigOnly, which turns signals on but leaves
        // live core off.
        const bool livecore = flag.parsed >= 0 ? flag.parsed == 1 : ctor == Ctor::kOptionsOn;
        const ptree config = Tree(json, flag.value);

        // Signals: a SIGTERM while running stops the provider, or kills the child.
        const auto child = RunInChild([&] {
          std::unique_ptr<AsioKovaProvider> provider = Make(ctor, config);
          // Posting the kill holds it back until RunFor serves the dispatcher. Sent directly from
          // here, it would arrive before the run and end the child whatever the flag says.
          provider->dispatcher().Post([] { ::kill(::getpid(), SIGTERM); });
          provider->RunFor(std::chrono::seconds(20), 1);
          provider->Stop(true);
          // Leaves the child at once, without running destructors or returning into the parent's
          // test code.
          std::_Exit(provider ? 0 : 1);
        });
        if (signals) {
          EXPECT_TRUE(child.ExitedWith(0)) << label << child.output;
        } else {
          EXPECT_TRUE(child.KilledBy(SIGTERM)) << label << child.output;
        }

        // Live core: a report at 900 s writes one, or nothing.
        std::unique_ptr<AsioKovaProvider> provider = Make(ctor, config);
        // Calls the stall callback by hand with a 900 s report, so no thread has to block that
        // long. The node is shared by all 36 combinations, hence the difference of two call counts
        // instead of a total.
        AsioKovaProvider::impl& impl = AsioKovaProviderTestAccess::Impl(*provider);
        const int before = node.node().calls();
        impl.on_stall(impl.user_dispatcher_, std::chrono::seconds(900), 1);
        EXPECT_EQ(livecore ? 1 : 0, node.node().calls() - before) << label;
        written += livecore ? 1 : 0;
      }
    }
  }
  // Shows that the table holds cases which expect a report. Per format, "1" and "true" expect one
  // from all 3 constructors and "yes" and the absent key from kOptionsOn only: 6 + 2 = 8, so 16
  // over both formats.
  EXPECT_GT(written, 0);
}

// ---------------------------------------------------------------------------------------------
// Running and stopping

TEST_F(ProviderTest, RunOneUsesTheCallingThreadAndRunFourBlocksOnFourNewThreads) {
  AsioKovaProvider provider(ProviderOptions(false, false), "run");
  ThreadRecorder one;
  provider.dispatcher().Post([&] {
    one.Record();
    provider.Stop(false);
  });
  provider.Run(1);
  EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, one.ids());

  // Four probes meet: each waits (bounded) until all four have started, so four threads ran them.
  ThreadRecorder four;
  std::atomic<int> arrived{0};
  for (int i = 0; i < 4; ++i) {
    provider.dispatcher().Post([&] {
      // Recording comes before the increment, so a probe that sees arrived at 4 also finds all
      // four calls and ids recorded. A probe holds its thread while it waits, which forces the
      // others onto different threads.
      four.Record();
      ++arrived;
      WaitUntil([&] { return arrived.load() >= 4; }, std::chrono::seconds(10));
      // More than one probe can pass this test and call Stop; a Stop that finds the provider no
      // longer running is refused with a log line and does no harm here.
      if (four.calls() == 4 && four.ids().size() == 4) provider.Stop(false);
    });
  }
  // A backstop: the run ends in any case.
  std::thread backstop([&] {
    if (!WaitUntil([&] { return arrived.load() >= 4; }, std::chrono::seconds(15))) provider.Stop(true);
  });
  provider.Run(4);
  backstop.join();
  EXPECT_EQ(4u, four.ids().size());
  EXPECT_EQ(0u, four.ids().count(std::this_thread::get_id()));
  provider.Stop(false);
}

// Run(0) brings no thread and so has nothing to block on, yet it takes the running state. The
// later RunAsync is therefore refused, and Stop is accepted without the "not running" line.
TEST_F(ProviderTest, RunZeroReturnsAtOnceAndTheProviderCountsAsRunning) {
  AsioKovaProvider provider(ProviderOptions(false, false), "zero");
  provider.Run(0);
  provider.RunAsync(1);
  const auto refused = logs_.FindTag("errorCode:CMN100");
  ASSERT_TRUE(refused);
  EXPECT_EQ(2, refused->level);
  EXPECT_EQ("AsioKovaProvider: can't run - already running", refused->text);
  provider.Stop(true);
  EXPECT_EQ(0u, logs_.CountText("can't stop - not running"));
}

// If 0 or -5 ms were taken as a real time-out, the run would end before the 300 ms stopper fires
// and log "run timeout". The stopper would then find a stopped provider and log "can't stop", so
// both counts must stay 0.
TEST_F(ProviderTest, ZeroAndNegativeTimeOutsRunWithoutATimeOut) {
  AsioKovaProvider provider(ProviderOptions(false, false), "notimeout");
  for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    boost::shared_ptr<Timer> stopper;
    // The timer is made inside a posted task, so its 300 ms start when the dispatcher is being
    // served and not while the run is still being set up.
    provider.dispatcher().Post([&] {
      stopper = provider.timers().Schedule(std::chrono::milliseconds(300), [&] { provider.Stop(false); });
    });
    provider.RunFor(timeout, 1);
    // Drops this pass's timer before the next pass makes its own.
    stopper.reset();
  }
  EXPECT_EQ(0u, logs_.CountText("run timeout"));
  EXPECT_EQ(0u, logs_.CountText("can't stop - not running"));
}

// The lower bound allows the 2000 ms run to end 100 ms early, and the upper one leaves 6 s for a
// slow machine. The time-out itself clears the running state, which is why the Stop at the end is
// refused.
TEST_F(ProviderTest, RunForStopsAtTheTimeOut) {
  AsioKovaProvider provider(ProviderOptions(false, false), "timeout");
  const auto start = std::chrono::steady_clock::now();
  provider.RunFor(std::chrono::milliseconds(2000), 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
  const auto line = logs_.FindText("AsioKovaProvider: run timeout");
  ASSERT_TRUE(line);
  EXPECT_EQ(4, line->level);
  provider.Stop(false);  // no longer running
  EXPECT_EQ(1u, logs_.CountText("AsioKovaProvider: can't stop - not running"));
}

TEST_F(ProviderTest, StopTwiceIsRefusedAndTheProviderRunsAgain) {
  AsioKovaProvider provider(ProviderOptions(true, false), "again");
  provider.RunAsync(1);
  provider.Stop(false);
  provider.Stop(false);
  const auto refused = logs_.FindText("AsioKovaProvider: can't stop - not running");
  ASSERT_TRUE(refused);
  EXPECT_EQ(3, refused->level);
  // The first run also set up signal handlers; clearing here makes the count of 1 below belong to
  // the second run alone.
  logs_.Clear();

  provider.RunAsync(2);
  EXPECT_EQ(1u, logs_.CountText("setting up signal handlers"));
  std::atomic<bool> ran{false};
  provider.dispatcher().Post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  provider.StopAndWait(false);
  EXPECT_EQ(0u, logs_.CountText("can't stop"));
}

TEST_F(ProviderTest, StopAndWaitJoinsEveryUserThread) {
  AsioKovaProvider provider(ProviderOptions(false, false), "join");
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> runs{0};
  std::function<void()> again;
  // Each task posts itself again, so the three chains started below keep the dispatcher busy
  // without a gap. The function object is captured by reference and must outlive the run.
  again = [&] {
    if (stopped) ++late;
    ++runs;
    provider.dispatcher().Post(again);
  };
  provider.RunAsync(3);
  for (int i = 0; i < 3; ++i) provider.dispatcher().Post(again);
  boost::shared_ptr<Timer> timer = provider.timers().ScheduleRepeated(
      std::chrono::milliseconds(1), [&] { if (stopped) ++late; ++runs; }, TimerOptions::Default);
  // Waits until work is really circulating, so that StopAndWait has to end busy threads and not
  // idle ones.
  ASSERT_TRUE(WaitUntil([&] { return runs.load() > 1000; }));
  provider.StopAndWait(false);
  // Set only after StopAndWait has returned. A task or timer callback that starts later would
  // count itself in late and also move runs past the value saved next.
  stopped = true;
  const int after = runs.load();
  // Nothing can run any more: no thread is left on the user dispatcher.
  provider.dispatcher().Post(again);
  EXPECT_EQ(0, late.load());
  EXPECT_EQ(after, runs.load());
  timer.reset();
}

// Joining the user threads from one of them would make that thread wait for itself. The call must
// throw before it changes anything, so the later RunAsync is still refused and the final
// StopAndWait, made from the test thread, succeeds.
TEST_F(ProviderTest, StopAndWaitOnAUserThreadThrowsAndTheProviderKeepsRunning) {
  AsioKovaProvider provider(ProviderOptions(false, false), "deadlock");
  provider.RunAsync(2);
  // 0 is pending, 1 means StopAndWait returned and 2 means it threw. The text is stored before the
  // 2, so the test thread may read it once it has seen the state change.
  std::atomic<int> state{0};
  std::string what;
  provider.dispatcher().Post([&] {
    try {
      provider.StopAndWait(true);
      state = 1;
    } catch (const std::runtime_error& e) {
      what = e.what();
      state = 2;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return state.load() != 0; }));
  EXPECT_EQ(2, state.load());
  EXPECT_NE(std::string::npos, what.find("will cause deadlock!")) << what;
  provider.RunAsync(1);  // still running
  EXPECT_TRUE(logs_.FindTag("errorCode:CMN100"));
  provider.StopAndWait(true);
}

// ---------------------------------------------------------------------------------------------
// Signals

TEST_F(ProviderTest, SigtermAndSigintStopARunningProviderOnceAndThenKill) {
  for (int sig : {SIGTERM, SIGINT}) {
    const auto child = RunInChild([sig] {
      LogCapture logs;
      AsioKovaProvider provider(ProviderOptions(true, false), "sig");
      provider.dispatcher().Post([sig] { ::kill(::getpid(), sig); });
      provider.RunFor(std::chrono::seconds(20), 1);
      const auto line = logs.FindText("AsioKovaProvider: got signal " + std::to_string(sig));
      // Exit code 2 means that the first signal was not logged as expected or that the run ended
      // by its time-out; code 3 below means that the second signal did not kill. The parent
      // accepts neither, only death by SIGTERM, even when the first signal was SIGINT.
      if (!line || line->level != 3 || logs.CountText("run timeout") != 0) std::_Exit(2);
      // Not renewed: the next one takes the default action.
      ::kill(::getpid(), SIGTERM);
      std::_Exit(3);
    });
    EXPECT_TRUE(child.KilledBy(SIGTERM)) << sig << " " << child.output;
  }
  // Without signals the first one kills.
  const auto off = RunInChild([] {
    AsioKovaProvider provider(ProviderOptions(false, false), "nosig");
    provider.dispatcher().Post([] { ::kill(::getpid(), SIGINT); });
    provider.RunFor(std::chrono::seconds(20), 1);
    std::_Exit(0);
  });
  EXPECT_TRUE(off.KilledBy(SIGINT)) << off.output;
}

// Replaces the function that adds a signal to the set, so that starting fails halfway. The failed
// start must leave no running state behind: Stop is refused, and a new RunAsync then works.
TEST_F(ProviderTest, ASignalSetThatCannotBeAddedLeavesTheProviderStopped) {
  AsioKovaProvider provider(ProviderOptions(true, false), "seam");
  const auto saved = AsioKovaProvider::impl::add_signal;
  AsioKovaProvider::impl::add_signal = [](boost::asio::signal_set& set, int signal) {
    if (signal == SIGTERM) {
      boost::system::error_code error(EINVAL, boost::system::system_category());
      // Throws the system_error that asio would, with "add" as the prefix of what(); the handler
      // below looks for it at position 0.
      boost::asio::detail::throw_error(error, "add");
    }
    set.add(signal);
  };
  try {
    provider.RunAsync(1);
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(0, std::string(e.what()).find("add")) << e.what();
  }
  // The replacement is static and so shared by every provider; it must be undone before the
  // RunAsync below, which has to succeed.
  AsioKovaProvider::impl::add_signal = saved;
  provider.Stop(false);
  EXPECT_EQ(1u, logs_.CountText("can't stop - not running"));
  provider.RunAsync(1);
  std::atomic<bool> ran{false};
  provider.dispatcher().Post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  provider.StopAndWait(false);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(ProviderTest, DestroyingARunningProviderStopsEverythingInOrder) {
  std::unique_ptr<AsioKovaProvider> provider(new AsioKovaProvider(ProviderOptions(true, false), "destroy"));
  boost::weak_ptr<AsioKovaProvider::impl> weak = AsioKovaProviderTestAccess::Weak(*provider);
  provider->RunAsync(2);
  std::atomic<bool> ran{false};
  provider->dispatcher().Post([&] { ran = true; });
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  const auto start = std::chrono::steady_clock::now();
  provider.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(logs_.FindText("is being destroyed"));

  // Callbacks that come late find nothing.
  logs_.Clear();
  // Both callbacks are static and take the weak pointer, so they can be called here as if they had
  // fired late. The time-out stays silent, while the signal handler logs that it ignores the call.
  AsioKovaProvider::impl::timeout_(weak);
  EXPECT_EQ(0u, logs_.CountText("run timeout"));
  AsioKovaProvider::impl::signal_handler_(weak, boost::system::error_code(), SIGTERM);
  const auto ignored = logs_.FindText("AsioKovaProvider: ignoring signal handler - already destroyed");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(3, ignored->level);
}

// The provider is never run here, so the 20 tasks can only be served by a thread that the internal
// dispatcher has of its own: one single id, and not the test's.
TEST_F(ProviderTest, TheInternalDispatcherServesWhileTheProviderIsNotRunning) {
  AsioKovaProvider provider(ProviderOptions(false, false), "internal");
  AsioKovaProvider::impl& impl = AsioKovaProviderTestAccess::Impl(provider);
  ThreadRecorder internal;
  for (int i = 0; i < 20; ++i) impl.internal_dispatcher_.Post([&] { internal.Record(); });
  ASSERT_TRUE(WaitUntil([&] { return internal.calls() == 20; }));
  EXPECT_EQ(1u, internal.ids().size());
  EXPECT_EQ(0u, internal.ids().count(std::this_thread::get_id()));
}

TEST_F(ProviderTest, ARegistryThatCannotBeBuiltLeavesTheConstructor) {
  ptree config;
  // The publisher key is present but its subtree is empty, so building the registry fails on a
  // missing path. The log must show that construction got as far as the metrics builder but not to
  // its end.
  config.put_child("metrics.publishers.text", ptree());
  EXPECT_THROW(AsioKovaProvider(ProviderOptions(false, false), config, "badmetrics"),
               boost::property_tree::ptree_bad_path);
  EXPECT_TRUE(logs_.FindText("create metrics builder"));
  EXPECT_FALSE(logs_.FindText("successfully initialized"));
}

// Destruction has to join the user threads, which cannot work from one of them. A destructor has
// no caller to report to, so the process logs the exception and aborts.
TEST_F(ProviderTest, TheLastReferenceDroppedOnAUserThreadAborts) {
  const auto child = RunInChild([] {
    ScopedLogLevel rpc(rpc::library_log_level, 6);
    Logger::SetSink(nullptr);  // stderr, which the parent collects
    auto* provider = new AsioKovaProvider(ProviderOptions(false, false), "abort");
    provider->RunAsync(1);
    std::atomic<bool> done{false};
    provider->dispatcher().Post([provider, &done] {
      // If the delete returned, done would be set and the child would exit with 0, which the
      // parent counts as a failure.
      delete provider;
      done = true;
    });
    WaitUntil([&] { return done.load(); }, std::chrono::seconds(20));
    std::_Exit(0);
  });
  EXPECT_TRUE(child.KilledBy(SIGABRT)) << child.output;
  EXPECT_NE(std::string::npos, child.output.find("errorCode:RPC9999")) << child.output;
  EXPECT_NE(std::string::npos, child.output.find("Exception in ~impl: ")) << child.output;
}

}  // namespace
}  // namespace kova

// The RPC publisher's queue and back-offs, with the publisher and its RPC stack on one manual
// timer factory: stub requests, call restarts, stream-down handling and the report queue.
#include "runtime/rpc_publisher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/counters.h"
#include "metrics/log.h"
#include "metrics/metric.h"
#include "rpc/log.h"
#include "rpc/server_builder.h"
#include "runtime/tests/rpc_publisher_test_support.h"
#include "testing/log_capture.h"

namespace kova {
namespace metrics {
namespace {

using testing::Child;

// Kept as an array, not a pointer: RetryDelays skips the prefix with sizeof, which also counts the
// terminating null, hence its minus one.
const char kRetryLine[] = "Metrics: RpcPublisher - retrying to get stub in ";

// The delays of the "retrying to get stub in N ms" lines so far.
std::vector<long> RetryDelays(const testing::LogCapture& log) {
  std::vector<long> delays;
  for (const auto& message : log.Messages()) {
    // rfind from position 0 can match only at the start, so it is a prefix test. atol stops at the
    // first character that is not a digit, which leaves the milliseconds without their unit.
    if (message.text.rfind(kRetryLine, 0) == 0) delays.push_back(std::atol(message.text.c_str() + sizeof(kRetryLine) - 1));
  }
  return delays;
}

// The publisher and its client-side RPC stack live on stack_, whose clock moves only when a test
// advances it; the collector sits on a stack of its own, server_. Back-offs of minutes thus pass
// in short real time, while work that crosses to the collector is awaited with WaitUntil in real
// time.
class BackOffTest : public ::testing::Test {
 protected:
  BackOffTest()
      : metrics_level_(library_log_level, log_level::kTrace),
        endpoint_("unix://" + dir_.File("collector.sock")) {}

  // The order matters: the provider is shut down, the drain lets work queued by that run while the
  // publisher still exists, and only then does the registry go, taking the publisher it owns with
  // it.
  ~BackOffTest() override {
    stack_.provider->Shutdown();
    stack_.Drain();
    registry_.reset();
  }

  // Runs after the registry exists, as the registry takes ownership; publisher_ stays a plain
  // pointer for access to the internals. The final drain lets the work started by the creation
  // settle before a test looks at it.
  void MakePublisher(size_t queue_size = 5) {
    boost::property_tree::ptree entry;
    entry.put("endpoint", endpoint_);
    entry.put("max_report_queue_size", queue_size);
    publisher_ = new RpcPublisher(stack_.manual, *stack_.provider, RpcPublisherOptions(entry, "/kova"));
    registry_->add(publisher_);
    stack_.Drain();
  }

  RpcPublisher::impl& impl() { return RpcPublisherTestAccess::Impl(*publisher_); }

  // Until the publisher has a call that the collector knows of (the collector's service
  // hears of a call with its first report).
  bool CallAtCollector(int calls) {
    if (!StepUntil([&] { return impl().has_call(); })) return false;
    Report(++reports_);
    // The argument is the running total of calls, not an increment, so callers pass the old count
    // plus one. Requiring exactly one open call also waits until a replaced call has ended.
    return testing::WaitUntil([&] { return collector_.calls() == calls && collector_.open_calls() == 1; });
  }

  // Advances virtual time one second at a time, letting the loops settle after each step.
  void Step(int seconds) {
    // Moving a whole back-off in one jump would leave no chance for a timer armed along the way to
    // count from the second in which it was armed.
    for (int i = 0; i < seconds; ++i) {
      stack_.Advance(std::chrono::seconds(1));
      stack_.Drain();
    }
  }
  // The limit is in virtual seconds. The condition is checked before the clock moves, so one that
  // already holds, or comes true within the first wait, costs no virtual time.
  bool StepUntil(const std::function<bool()>& done, int max_seconds = 600) {
    for (int i = 0; i < max_seconds; ++i) {
      // Only the first pass waits up to 200 ms of real time; later ones wait 2 ms, so 600
      // fruitless steps spend about 1.4 s in these waits rather than two minutes.
      if (testing::WaitUntil(done, std::chrono::milliseconds(i == 0 ? 200 : 2))) return true;
      Step(1);
    }
    // Covers the last step, after which the loop does not check again.
    return done();
  }

  void Report(uint64_t sequence) {
    // The value is set before the registry reports, so each report carries its own number and can
    // be recognised at the collector.
    sequence_->update(sequence);
    registry_->Report();
  }

  // Gives 0 when the metric is missing from the tree, which is why the tests number their reports
  // from 1.
  static uint64_t SequenceOf(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
    const auto* kova = Child(report.root(), "kova");
    const auto* seq = kova != nullptr ? Child(*kova, "seq") : nullptr;
    return seq != nullptr ? static_cast<uint64_t>(seq->value().value_last()) : 0;
  }

  // The publisher's lines so far, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& message : log_.Messages()) {
      // Lower levels are more severe, so errors from other components are included as well.
      if (message.text.find("RpcPublisher") != std::string::npos || message.level <= log_level::kError) {
        out += message.text + "\n";
      }
    }
    return out;
  }

  // Declaration order is construction order here: endpoint_ needs dir_, collector_ needs server_
  // and endpoint_, registry_ needs stack_, and sequence_ needs registry_.
  testing::ScopedLogLevel metrics_level_;
  testing::LogCapture log_;
  testing::TempDir dir_;
  const std::string endpoint_;
  testing::ProviderStack server_;
  testing::RecordingCollector collector_{*server_.provider, endpoint_, false};
  testing::ManualRpcStack stack_;
  std::unique_ptr<MetricRegistry> registry_ = testing::QuietRegistry(stack_.manual);
  Metric<UnitCounterT<uint64_t>> sequence_{registry_->key("seq")};
  RpcPublisher* publisher_ = nullptr;  // owned by the registry
  uint64_t reports_ = 0;
};

TEST_F(BackOffTest, TheNewestReportsWaitForTheCollector) {
  MakePublisher();
  for (uint64_t i = 1; i <= 7; ++i) Report(i);
  // Seven reports meet a queue of five, so the oldest two, 1 and 2, are dropped and 3 to 7 remain.
  EXPECT_EQ(5u, impl().queued_reports());
  EXPECT_EQ(0u, collector_.report_count());
  collector_.Start();
  // The collector starts late, so virtual time must pass until a stub retry reaches it.
  ASSERT_TRUE(StepUntil([&] { return collector_.report_count() >= 5; }));
  const auto reports = collector_.reports();
  std::vector<uint64_t> sequences;
  for (const auto& received : reports) sequences.push_back(SequenceOf(received.report));
  EXPECT_EQ((std::vector<uint64_t>{3, 4, 5, 6, 7}), sequences);
  for (const auto& received : reports) EXPECT_EQ(1, received.call);
  EXPECT_EQ(0u, impl().queued_reports());
}

TEST_F(BackOffTest, QueueSizeZeroDropsReportsMadeWithoutCall) {
  MakePublisher(0);
  for (uint64_t i = 1; i <= 3; ++i) Report(i);
  EXPECT_EQ(0u, impl().queued_reports());
  collector_.Start();
  ASSERT_TRUE(StepUntil([&] { return impl().has_call(); }));
  Report(4);
  ASSERT_TRUE(testing::WaitUntil([&] { return collector_.report_count() >= 1; }));
  // Lets any further report leave the publisher before the exact count is checked.
  stack_.Drain();
  const auto reports = collector_.reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(4u, SequenceOf(reports[0].report));
}

TEST_F(BackOffTest, StubRequestsBackOffAndAConnectionResetsThem) {
  MakePublisher();
  // A line announces its delay in advance, so the sixth appears after the first five delays, 5 +
  // 10 + 20 + 40 + 60 = 135 s, plus the time the attempts take.
  ASSERT_TRUE(StepUntil([&] { return RetryDelays(log_).size() >= 6; }, 1200));
  const std::vector<long> first = RetryDelays(log_);
  EXPECT_EQ((std::vector<long>{5000, 10000, 20000, 40000, 60000, 60000}),
            std::vector<long>(first.begin(), first.begin() + 6));
  EXPECT_EQ(0u, log_.CountText("Metrics: RpcPublisher - got stub"));

  // A peer that accepts the connection but serves no collector: the stubs still fail, and the
  // keeper's connection starts the stub back-off again.
  std::unique_ptr<rpc::Server> empty(server_.provider->NewServerBuilder().AddListeningEndpoint(endpoint_).BuildStarted());
  const size_t before = RetryDelays(log_).size();
  ASSERT_TRUE(StepUntil([&] { return log_.CountText("Metrics: RpcPublisher - connected to") >= 1; }, 1200));
  ASSERT_TRUE(StepUntil([&] { return RetryDelays(log_).size() >= before + 3; }, 1200));
  std::vector<long> delays = RetryDelays(log_);
  // The first retry after the connection may have been scheduled before it; the next ones restart.
  std::vector<long> after(delays.begin() + before, delays.end());
  ASSERT_GE(after.size(), 3u);
  // For example, 60000, 5000, 10000 passes through the second alternative: the 60000 was still
  // scheduled with the old back-off.
  EXPECT_TRUE((after[0] == 5000 && after[1] == 10000) || (after[1] == 5000 && after[2] == 10000))
      << ::testing::PrintToString(after);
}

TEST_F(BackOffTest, CallsRestartAfterTheCallBackOffNeverReset) {
  collector_.Start();
  MakePublisher();
  ASSERT_TRUE(CallAtCollector(1)) << Dump();
  for (int delay : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(delay);
    const int calls = collector_.calls();
    ASSERT_EQ(1u, collector_.EndCalls(rpc::AppStatus::SUCCESS));
    // The publisher must have seen the end before the clock moves, or the delay would be counted
    // from too early a moment.
    ASSERT_TRUE(testing::WaitUntil([&] { return !impl().has_call(); }));
    // Checks the boundary: for a delay of 5, there is still no call after 4 s, and the fifth
    // second is then added.
    Step(delay - 1);
    EXPECT_FALSE(impl().has_call()) << "restarted early";
    Step(1);
    ASSERT_TRUE(CallAtCollector(calls + 1)) << Dump();
  }
  EXPECT_EQ(6u, log_.CountText("Metrics: RpcPublisher - restarting call for status SUCCESS")) << Dump();
  EXPECT_EQ(1u, log_.CountText("Metrics: RpcPublisher - got stub")) << "the same stub all along";
}

TEST_F(BackOffTest, StreamDownReasons) {
  struct Case {
    rpc::CloseReason reason;
    bool new_stub;
  };
  collector_.Start();
  MakePublisher();
  // The first three reasons make the publisher ask for a new stub after a back-off; a close by the
  // user or a shutdown leaves the old stub in place, without a retry.
  for (const Case& c : {Case{rpc::CLOSE_REASON_CLOSED_BY_REMOTE, true}, Case{rpc::CLOSE_REASON_NETWORK_ERROR, true},
                        Case{rpc::CLOSE_REASON_KEEPALIVE_EXPIRED, true}, Case{rpc::CLOSE_REASON_CLOSED_BY_USER, false},
                        Case{rpc::CLOSE_REASON_SHUTDOWN, false}}) {
    const std::string name = rpc::CloseReasonToCStr(c.reason);
    SCOPED_TRACE(name);
    // A fresh stub and call for each case.
    if (!StepUntil([&] { return impl().has_call(); }, 30)) impl().RequestStubForTest();
    // After a case that keeps its stub, no call comes back by itself within the 30 virtual
    // seconds, so the line above requests a stub explicitly.
    ASSERT_TRUE(CallAtCollector(collector_.calls() + 1)) << Dump();
    log_.Clear();
    boost::optional<RpcPublisher::impl::Stub> stub = impl().stub();
    ASSERT_TRUE(stub);
    stub->channel()->Close(c.reason);
    stub.reset();
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return log_.CountText("Metrics: RpcPublisher - stream down (" + name + ")") == 1; }));
    // The checks for absent lines mean something only once the work following the stream's end has
    // run.
    stack_.Drain();
    EXPECT_EQ(c.new_stub ? 1u : 0u, RetryDelays(log_).size());
    EXPECT_EQ(0u, log_.CountText("Metrics: RpcPublisher - restarting call for status"))
        << "a call that ends with its stream (53) is not restarted";
    if (c.new_stub) {
      EXPECT_EQ(1u, log_.CountText("Metrics: RpcPublisher - destroying old stub (RetryGetStub)"));
      ASSERT_TRUE(StepUntil([&] { return impl().has_call(); }));
    } else {
      EXPECT_TRUE(impl().stub()) << "the stub is kept";
    }
  }
}

// A stub that was replaced on purpose must not set off the stream-down handling, or its end would
// request yet another stub.
TEST_F(BackOffTest, AReplacedStubGetsTheNoopStreamDown) {
  collector_.Start();
  MakePublisher();
  ASSERT_TRUE(CallAtCollector(1)) << Dump();
  log_.Clear();
  impl().RequestStubForTest();
  ASSERT_TRUE(CallAtCollector(2)) << Dump();
  EXPECT_EQ(1u, log_.CountText("Metrics: RpcPublisher - destroying old stub (GetStub)"));
  EXPECT_EQ(1u, log_.CountText("Metrics: RpcPublisher - StreamDown (noop) closed by user"));
  EXPECT_EQ(0u, log_.CountText("Metrics: RpcPublisher - stream down ("));
  EXPECT_EQ(0u, RetryDelays(log_).size());

  // Two requests at once: the later stub replaces the earlier, whose call ends; the call of
  // the stub that stays keeps running and delivering.
  impl().RequestStubForTest();
  impl().RequestStubForTest();
  // Counted since the Clear above: one stub from the first request and two from the pair.
  ASSERT_TRUE(StepUntil([&] { return log_.CountText("Metrics: RpcPublisher - got stub") == 3; })) << Dump();
  Step(1);
  ASSERT_TRUE(impl().has_call()) << Dump();
  // Taken after the calls have settled, so exactly one more report shows that the surviving call
  // delivers it, and only once.
  const size_t before = collector_.report_count();
  Report(100);
  ASSERT_TRUE(testing::WaitUntil([&] { return collector_.report_count() == before + 1; })) << Dump();
}

}  // namespace
}  // namespace metrics
}  // namespace kova

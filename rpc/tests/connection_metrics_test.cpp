/*
 * Drives queue and round-trip metrics of connections through a real registry and checks what a
 * recording publisher receives. A test gets connection metrics for an endpoint, changes them
 * directly or through a transmit queue, then calls Pass(), which advances a manual clock by one
 * report interval. The helpers then read the last pass by path and tag. One event is expected in
 * the total, in the endpoint's instance if that option is on, and, for queue metrics, in the
 * priority's instance. Later tests cover the lifetime of instances, bad priorities, and keys
 * already occupied by a value of another class.
 */
#include "rpc/rpc_metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/ptr_container/ptr_vector.hpp>
#include <gtest/gtest.h>

#include "metrics/metric_string.h"
#include "metrics/serializer.h"
#include "rpc/log.h"
#include "rpc/srr_queue.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/metrics/recording_publisher.h"

namespace kova {
namespace rpc {
namespace {

using ::kova::testing::RecordingLog;
using ::kova::testing::RecordingPublisher;
using ::kova::testing::ReportEvent;
using std::chrono::seconds;

const char kRoot[] = "/kova/rpc/connection";
const net::Endpoint kPeer("tcp://127.0.0.1:7001");
const net::Endpoint kOtherPeer("unix:///run/kova/peer.sock");

// How the endpoint's tag reads in reports: "/" in an instance name becomes "\".
std::string EpTag(const net::Endpoint& endpoint) {
  std::string text = "ep=" + endpoint.uri;
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Owns the registry under test, its clock and the log of published reports. No real time passes; a
// report appears when a test advances the clock.
class ConnectionMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::MetricRegistryOptions options;
    // This must equal the 60 seconds that Pass() advances, so that one call produces one report.
    options.report_interval_sec = 60;
    options.use_aligned_timers = false;
    boost::ptr_vector<metrics::Publisher> publishers;
    // The ptr_vector takes ownership of the raw pointer. The publisher shares log_ with the
    // fixture, which is how the helpers see what was published.
    publishers.push_back(new RecordingPublisher(log_));
    ASSERT_TRUE(registry_.init(timers_, options, publishers, {}));
  }

  // One publishing pass: collection of the live windows, then publication.
  void Pass() { timers_.Advance(seconds(60)); }

  // The report of `path` with `tags` in the last pass, or null.
  const ReportEvent* Find(const std::string& path, const std::string& tags = "") {
    // The events are copied into the member so that the returned pointer outlives this call. The
    // next Find(), also when made through Samples() or Level(), replaces them and leaves earlier
    // pointers dangling.
    events_ = log_->Pass(0);
    for (const ReportEvent& event : events_) {
      // Tags are compared for equality, so the default empty string selects the untagged total and
      // no instance.
      if (event.kind == ReportEvent::kSet && event.path == path && event.data.tags == tags) return &event;
    }
    return nullptr;
  }
  // The closed window's sample count of a frequency or latency value of the last pass.
  uint64_t Samples(const std::string& leaf, const std::string& tags = "") {
    const ReportEvent* event = Find(std::string(kRoot) + "/" + leaf, tags);
    EXPECT_TRUE(event) << leaf << "[" << tags << "]";
    // A missing report or count yields the largest uint64_t, which no expected sample count
    // equals, so the caller's comparison fails too instead of dereferencing null.
    return event && event->data.sample_num ? *event->data.sample_num : ~0ULL;
  }
  uint64_t Level(const std::string& tags = "") {
    const ReportEvent* event = Find(std::string(kRoot) + "/queue/size", tags);
    EXPECT_TRUE(event) << "queue/size[" << tags << "]";
    return event && event->data.value_last ? *event->data.value_last : ~0ULL;
  }
  // Counts reported paths that contain the text, each once, since the comparison adds 0 or 1. A
  // short needle such as "ep=" therefore covers the instances of all endpoints together.
  size_t CountTagged(const std::string& needle) {
    size_t n = 0;
    for (const std::string& path : log_->ReportedPaths()) n += path.find(needle) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so registry_ goes before the log and the timers it was
  // initialised with.
  testing::ManualTimerFactory timers_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  metrics::MetricRegistry registry_;
  std::vector<ReportEvent> events_;
};

using TransmitQueue = sched::SrrQueue<int, 4>;

// Builds a four-level queue whose levels report to the metrics of one connection. The first number
// of each entry is the priority value that push() takes, so pushing with 127 counts under quillon
// and with 32 under low. The queue receives bare pointers into the connection's metrics, so the
// connection must outlive the queue.
std::unique_ptr<TransmitQueue> MakeTransmitQueue(ConnectionMetrics& metrics) {
  return std::make_unique<TransmitQueue>(std::array<TransmitQueue::QueueConfig, 4>{
      {{127, 10, &metrics.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_QUILLON)},
       {96, 5, &metrics.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH)},
       {64, 2, &metrics.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL)},
       {32, 1, &metrics.GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW)}}});
}

TEST_F(ConnectionMetricsTest, PushesAndPopsShowInTotalPriorityAndEndpoint) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options{true});
  auto connection = rpc_metrics.connection_metrics.Get(kPeer);
  auto queue = MakeTransmitQueue(*connection);
  // Three items at 127 and two at 32 make five enqueues. Both pops below take from 127, which
  // leaves one item there and two at 32, three in all.
  for (int i = 0; i < 3; ++i) queue->push(i, 127, nullptr);
  for (int i = 0; i < 2; ++i) queue->push(i, 32, nullptr);
  int item;
  ASSERT_NE(queue->pop(&item), sched::kSrrPopNothing);
  ASSERT_NE(queue->pop(&item), sched::kSrrPopNothing);  // two of 127
  Pass();

  // The empty tag is the total. With a single connection, the total and the endpoint's instance
  // must show the same numbers.
  for (const std::string& tags : {std::string(), EpTag(kPeer)}) {
    EXPECT_EQ(Samples("queue/ingress", tags), 5u) << tags;
    EXPECT_EQ(Samples("queue/egress", tags), 2u) << tags;
    EXPECT_EQ(Samples("queue/duration", tags), 2u) << tags;
    EXPECT_EQ(Level(tags), 3u) << tags;
  }
  struct {
    const char* name;
    uint64_t in, out, level;
  } priorities[] = {{"quillon", 3, 2, 1}, {"high", 0, 0, 0}, {"normal", 0, 0, 0}, {"low", 2, 0, 2}};
  // Each level is in minus out: quillon 3 - 2 = 1 and low 2 - 0 = 2. The unused priorities must
  // still be reported, with zeros.
  for (const auto& p : priorities) {
    std::string tags = std::string("priority=") + p.name;
    EXPECT_EQ(Samples("queue/ingress", tags), p.in) << tags;
    EXPECT_EQ(Samples("queue/egress", tags), p.out) << tags;
    EXPECT_EQ(Level(tags), p.level) << tags;
  }
  // The types of the published values.
  EXPECT_EQ(Find(std::string(kRoot) + "/queue/size")->data.type, 0x2180001800ULL);
  EXPECT_EQ(Find(std::string(kRoot) + "/queue/ingress")->data.type, metrics::FrequencyCounter::kTypeCode);
  EXPECT_EQ(Find(std::string(kRoot) + "/queue/duration")->data.type, 0x180D80001801ULL);
  EXPECT_EQ(Find(std::string(kRoot) + "/rtt")->data.type, 0xD8000D800ULL);
}

TEST_F(ConnectionMetricsTest, ConnectionsToOneEndpointShareItsInstance) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options{true});
  auto first = rpc_metrics.connection_metrics.Get(kPeer);
  auto second = rpc_metrics.connection_metrics.Get(kPeer);
  auto other = rpc_metrics.connection_metrics.Get(kOtherPeer);
  // Each connection object enqueues once at a different priority. The two for kPeer add up to 2 in
  // one shared instance, kOtherPeer has 1, and the total is 3.
  first->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL).enqueue();
  second->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH).enqueue();
  other->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW).enqueue();
  Pass();
  EXPECT_EQ(Samples("queue/ingress", EpTag(kPeer)), 2u);
  EXPECT_EQ(Samples("queue/ingress", EpTag(kOtherPeer)), 1u);
  EXPECT_EQ(Samples("queue/ingress"), 3u);
  // One instance per endpoint for each of the five statistics.
  EXPECT_EQ(CountTagged("[" + EpTag(kPeer) + "]"), 5u);
  EXPECT_EQ(CountTagged("[" + EpTag(kOtherPeer) + "]"), 5u);
}

TEST_F(ConnectionMetricsTest, WithoutTheOptionNoEndpointInstanceExists) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options());
  EXPECT_FALSE(rpc_metrics.options.enable_per_endpoint);
  auto connection = rpc_metrics.connection_metrics.Get(kPeer);
  // With the option off the endpoint part is left empty, and the enqueue and the round-trip report
  // below must work without it.
  EXPECT_FALSE(connection->endpoint);
  connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_QUILLON).enqueue();
  connection->report_rtt(std::chrono::microseconds(50));
  Pass();
  EXPECT_EQ(Samples("queue/ingress"), 1u);
  EXPECT_EQ(Samples("rtt"), 1u);
  EXPECT_EQ(CountTagged("ep="), 0u);
  EXPECT_EQ(CountTagged("priority="), 4u * 4u);  // size, ingress, egress, duration per priority
}

TEST_F(ConnectionMetricsTest, RoundTripTimesReachTotalAndEndpoint) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options{true});
  auto connection = rpc_metrics.connection_metrics.Get(kPeer);
  auto other = rpc_metrics.connection_metrics.Get(kOtherPeer);
  connection->report_rtt(std::chrono::microseconds(120));
  connection->report_rtt(std::chrono::microseconds(80));
  other->report_rtt(std::chrono::microseconds(1000));
  Pass();
  EXPECT_EQ(Samples("rtt"), 3u);
  EXPECT_EQ(Samples("rtt", EpTag(kPeer)), 2u);
  EXPECT_EQ(Samples("rtt", EpTag(kOtherPeer)), 1u);
  const ReportEvent* ep = Find(std::string(kRoot) + "/rtt", EpTag(kPeer));
  ASSERT_TRUE(ep);
  // The last value is the second report, 80, and the average is (120 + 80) / 2 = 100. The 1000
  // reported for the other endpoint must not leak in.
  EXPECT_EQ(*ep->data.value_last, 80u);
  EXPECT_DOUBLE_EQ(*ep->data.sample_avg, 100.0);
  EXPECT_EQ(ep->data.units, "\xC2\xB5s");
}

// Connections share ownership of their endpoint's instances, so these live as long as the last
// such connection. RpcMetrics stays alive throughout, which shows that it does not keep them
// itself.
TEST_F(ConnectionMetricsTest, EndpointInstancesAreSweptAfterTheLastConnectionGoes) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options{true});
  auto first = rpc_metrics.connection_metrics.Get(kPeer);
  auto second = rpc_metrics.connection_metrics.Get(kPeer);
  Pass();
  EXPECT_EQ(CountTagged(EpTag(kPeer)), 5u);
  first.reset();
  Pass();
  EXPECT_EQ(CountTagged(EpTag(kPeer)), 5u);  // the second connection still holds them
  second.reset();
  Pass();  // their last publication; the pass sweeps them afterwards
  EXPECT_EQ(CountTagged(EpTag(kPeer)), 5u);
  Pass();
  EXPECT_EQ(CountTagged(EpTag(kPeer)), 0u);
  EXPECT_EQ(CountTagged("priority="), 0u);  // no connection holds priority instances either
  EXPECT_TRUE(Find(std::string(kRoot) + "/queue/size"));  // the totals stay with RpcMetrics
  EXPECT_TRUE(Find(std::string(kRoot) + "/rtt"));
}

TEST_F(ConnectionMetricsTest, ResetLowersTheThreeLevelsAndExtraDequeuesWrap) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options{true});
  auto connection = rpc_metrics.connection_metrics.Get(kPeer);
  ConnectionQueueMetrics& normal = connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL);
  for (int i = 0; i < 5; ++i) normal.enqueue();
  // The argument is the number of items to take off, not the new level: 5 - 3 = 2, in the total,
  // the priority and the endpoint alike.
  normal.reset(3);
  Pass();
  EXPECT_EQ(Level(), 2u);
  EXPECT_EQ(Level("priority=normal"), 2u);
  EXPECT_EQ(Level(EpTag(kPeer)), 2u);

  ConnectionQueueMetrics& low = connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW);
  // Nothing was enqueued at this priority, so its unsigned level drops below zero and wraps. The
  // total still stands at 2 from the earlier pass, because levels carry over between windows, and
  // falls to 1. The duration sample is recorded all the same.
  low.dequeue(std::chrono::microseconds(5));
  Pass();
  EXPECT_EQ(Level("priority=low"), ~0ULL);  // 0 - 1 wraps
  EXPECT_EQ(Level(), 1u);
  EXPECT_EQ(Samples("queue/duration", "priority=low"), 1u);
}

TEST_F(ConnectionMetricsTest, UnknownPriorityThrowsOutOfRange) {
  RpcMetrics rpc_metrics(registry_, RpcMetrics::Options());
  auto connection = rpc_metrics.connection_metrics.Get(kPeer);
  // The values 33 and 128 lie just above the valid 32 and 127, so the lookup must match exactly
  // and not round to a nearby level.
  for (int value : {0, 33, 128, -1}) {
    try {
      connection->GetStreamQueueMetrics(static_cast<RpcStreamPriority>(value));
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining values are
      // still tried.
      ADD_FAILURE() << value << ": no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid RpcStreamPriority " + std::to_string(value));
    }
  }
  // Comparing addresses shows that the call returns the connection's own member and not a copy.
  EXPECT_EQ(&connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH), &connection->queues.high);
}

TEST_F(ConnectionMetricsTest, CreationAndDestructionAreLogged) {
  testing::LogCapture capture;
  // The creation message is logged at trace level, so the library's level has to be lowered before
  // the object is made.
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  {
    // The inner scope fixes the moment of destruction: the second message must be absent inside it
    // and present after it.
    RpcMetrics rpc_metrics(registry_, RpcMetrics::Options());
    auto created = capture.FindText("RpcMetrics: created");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->level, log_level::kTrace);
    EXPECT_EQ(created->component, "kova-rpc");
    EXPECT_FALSE(capture.FindText("RpcMetrics: destroying"));
  }
  EXPECT_TRUE(capture.FindText("RpcMetrics: destroying"));
}

// A value of another class on one of the keys: the constructor (or Get) fails with MXLIB200,
// and what was made before the failure leaves the tree at the next passes.
struct ConflictCase {
  // Becomes part of the generated test name, so it must be unique and use just letters, digits and
  // underscores.
  const char* name;
  const char* path;      // under /kova/rpc/connection
  const char* instance;  // instance name, or "" for the plain key
  bool in_get;           // false: RpcMetrics' constructor fails; true: Get fails
};

class ConflictTest : public ConnectionMetricsTest, public ::testing::WithParamInterface<ConflictCase> {};

// Occupies one key with a string value, lets the build fail on it, and then checks that just the
// expected values survive under the root.
TEST_P(ConflictTest, FailsWholeAndLeavesNothingBehind) {
  const ConflictCase& c = GetParam();
  boost::intrusive_ptr<metrics::MetricKey> key = registry_.key(std::string(kRoot) + "/" + c.path);
  if (*c.instance) key = key->instance(c.instance);
  key->reset_value(new metrics::MetricString("taken"));
  testing::LogCapture capture;

  // Both results are declared outside the lambda so that they can be inspected after the
  // exception. If the constructor throws, the assignment never happens and the pointer stays null;
  // if Get throws, RpcMetrics already exists and stays alive.
  std::unique_ptr<RpcMetrics> rpc_metrics;
  boost::shared_ptr<ConnectionMetrics> connection;
  auto build = [&] {
    rpc_metrics = std::make_unique<RpcMetrics>(registry_, RpcMetrics::Options{true});
    connection = rpc_metrics->connection_metrics.Get(kPeer);
  };
  EXPECT_THROW(build(), std::runtime_error);
  EXPECT_EQ(rpc_metrics != nullptr, c.in_get);
  EXPECT_FALSE(connection);
  auto line = capture.FindTag("errorCode:MXLIB200");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);

  // Released values are published once more and swept after that pass, so they are gone from the
  // reports only in the second one.
  Pass();
  Pass();
  // Values left under the root (keys without a value, type 0, are only the path to them).
  std::vector<std::string> left;
  for (const ReportEvent& event : log_->Pass(0)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test on the root.
    if (event.kind != ReportEvent::kSet || event.data.type == 0 || event.path.rfind(kRoot, 0) != 0) continue;
    left.push_back(event.data.tags.empty() ? event.path : event.path + "[" + event.data.tags + "]");
  }
  std::vector<std::string> expected;
  // A failing Get must undo its endpoint and priority instances but leave the totals, because
  // RpcMetrics is still alive. A failing constructor must leave none of its own values, so just
  // the foreign one remains.
  if (c.in_get) {
    // Only the totals that RpcMetrics holds, and the foreign value.
    expected = {"/kova/rpc/connection/queue/duration", "/kova/rpc/connection/queue/egress",
                "/kova/rpc/connection/queue/ingress", "/kova/rpc/connection/queue/size",
                "/kova/rpc/connection/rtt"};
    expected.push_back(std::string(kRoot) + "/" + c.path + "[" + c.instance + "]");
  } else {
    expected.push_back(std::string(kRoot) + "/" + c.path);
  }
  // Both lists are sorted because publishing order does not matter here. Comparing whole vectors
  // catches extra and repeated entries as well as absent ones.
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// Conflicts on a plain key hit the totals made by the constructor, and those on an instance hit
// Get. In the endpoint case, four backslashes in the literal are two in the string, which matches
// the tag that EpTag() builds for kPeer.
INSTANTIATE_TEST_SUITE_P(Keys, ConflictTest,
                         ::testing::Values(ConflictCase{"rtt", "rtt", "", false},
                                           ConflictCase{"queue_size", "queue/size", "", false},
                                           ConflictCase{"queue_duration", "queue/duration", "", false},
                                           ConflictCase{"ep_rtt", "rtt", "ep=tcp:\\\\127.0.0.1:7001", true},
                                           ConflictCase{"priority_size", "queue/size", "priority=low", true}),
                         [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc
}  // namespace kova

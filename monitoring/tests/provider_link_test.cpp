// The provider link against a fake local monitoring provider on tcp://127.0.0.1:4999 (the test
// binary runs in a private network namespace): identity and host data, event reports, the
// provider's requests on the stream, leadership, stub back-off, restarts and destruction.
#include "monitoring/provider_reporter.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "monitoring/config.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/event_source.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/server_builder.h"
#include "rpc/transport.h"
#include "testing/rpc/provider_stack.h"
#include "snutil/sn_util.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/fake_monitoring_provider.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/snutil/local_smartnic.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

namespace pb = ostrim::kova::monitoring;
namespace pt = boost::property_tree;
using kova::testing::FakeMonitoringProvider;
using std::chrono::seconds;

// Drives a provider link, and at the end a whole event source, against a fake provider that
// records its calls. On connecting, the link asks for host data, and the answer supplies the
// SmartNIC and node uuids and leads to a subscription, whose stream then carries the provider's
// requests. Tests run link callbacks on the provider's dispatcher and move the retry timers by
// hand, so back-off is checked without waiting for it. Results are read from the recorded calls
// and from captured log lines, both of which arrive asynchronously and are mostly waited for.
const char kSnUuidOnSn[] = "bbbbbbbb-0000-0000-0000-0000a9fe0002";

// SNUtil learns the SmartNIC once per process.
class SmartNicEnvironment : public ::testing::Environment {
 public:
  // The fatal assertion matters: when a global environment fails to set up, GoogleTest runs none
  // of the tests, which could not name their source without the SmartNIC.
  void SetUp() override { ASSERT_TRUE(kova::testing::LearnLocalSmartNic()); }
};
::testing::Environment* const kSmartNic = ::testing::AddGlobalTestEnvironment(new SmartNicEnvironment);

template <class Message>
Message Parse(const FakeMonitoringProvider::Call& call) {
  // A failed parse is recorded but does not stop the caller, which then goes on with a message
  // that may be incomplete.
  Message message;
  EXPECT_TRUE(message.ParseFromString(call.request));
  return message;
}

// The id bytes run from a0 to af, all different, so a swapped byte order or swapped halves would
// show up in the report. The catalogue entry is feature 9, event type 12.
boost::shared_ptr<ReportedEvent> Event(bool status, const std::string& context) {
  auto config = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(9, 12), 9, "src-1");
  boost::uuids::uuid id{};
  for (size_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0xa0 + i);
  return boost::make_shared<ReportedEvent>(id, config, status, context);
}

// Member order matters here. The edge node's files exist before the source is built and outlive
// it, the capture and log levels are in place before the provider, the fake is listening before a
// link can connect, and the timers outlive the source that refers to them.
class ProviderLinkTest : public ::testing::Test {
 protected:
  ProviderLinkTest()
      : monLevel(library_log_level, 6),
        rpcLevel(kova::rpc::library_log_level, 6),
        provider(GetProviderOptions(), "event-source"),
        source(timers) {
    provider.RunAsync(1);
  }
  ~ProviderLinkTest() override {
    // As the event source does: the link goes, and its connection closes, before the provider stops.
    reporter.reset();
    // The visitor does nothing because just the returned number of connections is wanted. The
    // result of the wait is ignored, so teardown goes on after 5 s even if a connection lingers.
    kova::testing::WaitUntil([&] { return provider.rpc().transport().EnumerateConnections(
                                              [](const kova::rpc::ConnectionInfo&) {}) == 0; },
                             seconds(5));
    fake.reset();
    provider.StopAndWait(true);
  }

  // Building the link starts the exchange on its own; tests that need it complete call Linked
  // next.
  void MakeLink() { reporter.reset(new ProviderReporter(source, provider, "src-1")); }
  AlarmsProviderCommunicator& link() { return reporter->communicator(); }
  // Runs `body` on the provider's dispatcher and waits for it.
  void OnDispatcher(const std::function<void()>& body) {
    // The posted function shares ownership of the promise, because this thread may wake up and
    // leave while set_value is still returning on the other one.
    auto done = std::make_shared<std::promise<void>>();
    provider.dispatcher().Post([&body, done] {
      body();
      done->set_value();
    });
    ASSERT_EQ(std::future_status::ready, done->get_future().wait_for(seconds(10)));
  }
  // The stub back-off's delays as logged, in order.
  std::vector<std::string> RetryDelays() const {
    std::vector<std::string> delays;
    for (const auto& m : capture.Messages()) {
      // The match must be at the start of the line, so a message that merely mentions a retry
      // further on is not collected.
      if (m.text.find("Retrying in ") == 0) delays.push_back(m.text);
    }
    return delays;
  }
  // Waits for at least this many matches since the capture began. To wait for a new occurrence of
  // a line already logged, pass the old count plus one.
  bool Logged(const std::string& text, size_t count = 1) {
    return kova::testing::WaitUntil([&] { return capture.CountText(text) >= count; }, seconds(15));
  }
  // The link up with its stub, host data and subscription.
  void Linked(size_t subscriptions = 1) {
    // The number is the total since the current fake was created, not the number still to come, so
    // a second stub on the same fake is awaited with 2. A failed assertion here leaves this helper
    // but not the calling test.
    ASSERT_TRUE(fake->WaitForCalls("Subscribe", subscriptions, seconds(15)));
    // The id arrives with the host data answer. Once set it satisfies this wait at once, so for
    // later stubs the subscription count is the real check.
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return !link().GetDpuId().empty(); }, seconds(10)));
  }

  // A node of the "kova-edge" kind (its uuid comes from the provider), set before the source.
  struct EdgeNode {
    EdgeNode() {
      detail::SetPathRootForTest(dir.path());
      kova::testing::WriteTextFile(dir.path() + "/etc/kova_issue", "name x\nnode-type kova-edge\n");
    }
    // The body runs before the directory member is destroyed, so the path root stops pointing
    // there before the files go.
    ~EdgeNode() { detail::SetPathRootForTest(""); }
    kova::testing::TempDir dir;
  } edge;
  kova::testing::LogCapture capture{6};
  kova::testing::ScopedLogLevel monLevel;
  kova::testing::ScopedLogLevel rpcLevel;
  // Held by pointer so that a test can stop the provider and start another on the same endpoint; a
  // new one begins with an empty call record.
  std::unique_ptr<FakeMonitoringProvider> fake{new FakeMonitoringProvider};
  kova::AsioKovaProvider provider;
  kova::testing::ManualTimerFactory timers;
  kova::testing::RecordingEventSource source;
  std::unique_ptr<ProviderReporter> reporter;
};

TEST_F(ProviderLinkTest, HostDataThenSubscriptionAndEveryCallNamedBySourceId) {
  MakeLink();
  Linked();

  const std::string sourceId = std::string("src-1@") + kSnUuidOnSn;
  auto hostData = fake->Calls("GetHostData");
  ASSERT_EQ(1u, hostData.size());
  EXPECT_EQ("169.254.0.2", Parse<pb::MonitoringHostDataRequestMsg>(hostData[0]).sn_mgmt_ip());
  // The id reported by the provider is a different one from the uuid inside the source id; it is
  // the one that goes into sn_uuid of the reports.
  EXPECT_EQ(kova::testing::kFakeSnUuid, reporter->GetDpuId());
  EXPECT_EQ(kova::testing::kFakeNodeId, source.GetNodeInfoHelper().GetNodeUuid());
  EXPECT_EQ(sourceId, Parse<pb::MonitoringSubClientSubscribeMsg>(fake->Calls("Subscribe")[0]).source_id());

  auto event = Event(true, R"({"a": "b"})");
  // Report returns before the call has reached the provider, hence the wait that follows.
  EXPECT_TRUE(reporter->Report(event));
  ASSERT_TRUE(fake->WaitForCalls("ProcessEventReport", 1, seconds(10)));
  auto report = Parse<pb::MonitoringEventReportMsg>(fake->Calls("ProcessEventReport")[0]);
  ASSERT_EQ(1, report.feature_reports_size());
  const auto& feature = report.feature_reports(0);
  EXPECT_EQ(event->config->feature_id, feature.feature_id());
  EXPECT_EQ(sourceId, feature.source_id());
  EXPECT_EQ(kova::testing::kFakeSnUuid, feature.sn_uuid());
  ASSERT_EQ(1, feature.event_type_statuses_size());
  EXPECT_EQ(event->config->event_type_id, feature.event_type_statuses(0).event_type_id());
  ASSERT_EQ(1, feature.event_type_statuses(0).instance_statuses_size());
  const auto& instance = feature.event_type_statuses(0).instance_statuses(0);
  // The first eight id bytes form the high half with the first byte most significant: a0, a1 up to
  // a7 become 0xa0a1a2a3a4a5a6a7. The other eight form the low half in the same way.
  EXPECT_EQ(0xa0a1a2a3a4a5a6a7ull, instance.entity_id().high());
  EXPECT_EQ(0xa8a9aaabacadaeafull, instance.entity_id().low());
  EXPECT_EQ(R"({"a": "b"})", instance.feature_context());
  EXPECT_TRUE(instance.has_status() && instance.status());

  EXPECT_TRUE(reporter->RequestSourceSync());
  ASSERT_TRUE(fake->WaitForCalls("ForwardSync", 1, seconds(10)));
  EXPECT_EQ(sourceId, Parse<pb::MonitoringForwardSyncRequestMsg>(fake->Calls("ForwardSync")[0]).source_id());
  EXPECT_TRUE(Logged("ForwardSync: Got response from provider: 1"));

  // The source id travels as the context of the calls as well as inside the messages, so
  // GetHostData, whose request is not checked for it above, is covered too.
  for (const auto& call : fake->Calls()) EXPECT_EQ(sourceId, call.context) << call.method;
}

TEST_F(ProviderLinkTest, ProviderRequestsOnTheStream) {
  MakeLink();
  Linked();
  struct Case {
    const char* name;
    // The unanswered rows have no correlation id to look for at the provider, so where the link
    // logs a refusal that line is awaited instead.
    pb::MonitoringSubClientRequestMsg request;
    bool answered;
    const char* logLine;
  };
  auto request = [](int type, const char* correlation) {
    pb::MonitoringSubClientRequestMsg r;
    // A negative number leaves the field unset, which the receiver can tell apart from a type it
    // does not know, such as 9.
    if (type >= 0) r.set_type(static_cast<pb::MonitoringSubClientRequestType>(type));
    r.set_correlation_id(correlation);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"full sync", request(2, "c-full"), true, nullptr});
  {
    auto r = request(3, "c-sync");
    // 0x10005 is 65541. Cut to 16 bits it would be type 5, so the full number in the expected log
    // line proves that the id was not shortened before the lookup.
    r.mutable_sync_request()->set_event_type_id(0x10005);
    *r.mutable_sync_request()->mutable_entity_id() = kova::testing::UuidMessage(kova::testing::kFakeNodeId);
    cases.push_back({"sync, unknown type (low 16 bits: 5)", r, true, "non-existent event-type id: 65541"});
  }
  cases.push_back({"sync without its part", request(3, "c-nopart"), false, nullptr});
  cases.push_back({"no type", request(-1, "c-none"), false, "received the request without message type"});
  cases.push_back({"type 9", request(9, "c-nine"), false, "received the request with unknown message type"});

  // Counts the answers expected so far. Rows are pushed one at a time and answers are awaited, so
  // the newest answer is at index answers - 1.
  size_t answers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t allBefore = capture.Count();
    (void)allBefore;
    // Push returns the number of streams it reached, and 1 shows that the link has a single
    // subscription.
    ASSERT_EQ(1u, fake->Push(c.request));
    if (c.logLine) {
      EXPECT_TRUE(Logged(c.logLine));
    }
    if (c.answered) {
      ++answers;
      ASSERT_TRUE(fake->WaitForCalls("SendMsg", answers, seconds(10)));
      auto answer = Parse<pb::MonitoringSubClientResponseMsg>(fake->Calls("SendMsg")[answers - 1]);
      EXPECT_EQ(c.request.correlation_id(), answer.correlation_id());
      EXPECT_EQ(std::string("src-1@") + kSnUuidOnSn, answer.source_id());
      // Type 2 is the full sync. It must already have caused one ReportAll when its answer
      // arrives, since the count below is read without a wait.
      if (c.request.type() == 2) {
        EXPECT_EQ(pb::MONITORING_RESPONSE_FULL_SYNC, answer.type());
        EXPECT_TRUE(answer.full_sync_response().status());
        EXPECT_EQ(1u, source.ReportAllCount());
      } else {
        EXPECT_EQ(pb::MONITORING_RESPONSE_SYNC, answer.type());
        EXPECT_FALSE(answer.sync_response().has_status());  // empty sync answer
      }
    }
  }
  // A marker request proves the unanswered ones were passed over, not pending.
  ASSERT_EQ(1u, fake->Push(request(2, "c-marker")));
  ASSERT_TRUE(fake->WaitForCalls("SendMsg", answers + 1, seconds(10)));
  // Two rows were answered, so the marker's answer must be at index 2. A late answer to one of the
  // three refused requests would stand there instead.
  EXPECT_EQ("c-marker", Parse<pb::MonitoringSubClientResponseMsg>(fake->Calls("SendMsg")[answers]).correlation_id());

  // Node id notifications: the node uuid follows and raised entities are reported again;
  // one without its part gives the nil uuid text.
  const struct {
    const char* nodeId;
    const char* expected;
  } notifications[] = {{"11111111-2222-3333-4444-555555555555", "11111111-2222-3333-4444-555555555555"},
                       {nullptr, "00000000-0000-0000-0000-000000000000"}};
  // Read after the marker was answered, because the marker is a full sync and raises this count
  // too. From here on a notification adds exactly one.
  size_t reportAll = source.ReportAllCount();
  for (const auto& n : notifications) {
    auto r = request(4, "c-node");
    if (n.nodeId) *r.mutable_node_id_notif()->mutable_node_id() = kova::testing::UuidMessage(n.nodeId);
    ASSERT_EQ(1u, fake->Push(r));
    ++reportAll;
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return source.ReportAllCount() == reportAll; }, seconds(10)));
    // Read without a wait once the count has moved: the new uuid has to be stored before the
    // entities are reported again, or they would go out under the old one.
    EXPECT_EQ(n.expected, source.GetNodeInfoHelper().GetNodeUuid());
  }

  // The provider ends the stream: its observer goes, no new subscription until the next stub.
  fake->EndStreams();
  EXPECT_TRUE(Logged("ClientLibraryService: CallStatus ("));
  EXPECT_TRUE(Logged("ClientLibraryService destructed"));
  // The manual timers stand still, so a retry that waits for its delay cannot add a subscription
  // here.
  EXPECT_EQ(1u, fake->Calls("Subscribe").size());
}

TEST_F(ProviderLinkTest, StubBackOffAndConnectionUpWithAStub) {
  MakeLink();
  Linked();
  // The first stub's success reset the back-off: failures now wait 1, 2, 4, 5, 5 s.
  for (int i = 0; i < 5; ++i) {
    // Calling the completion directly with no stub imitates a failed creation. No timer is
    // advanced, so the retries stay pending and only their delays are checked.
    OnDispatcher([&] { link().StubCreateDone(boost::none, kova::rpc::STUB_NOT_CREATED); });
  }
  // The delay doubles from 1000 ms and is capped at 5000 ms, so the step after 4000 is 5000 and
  // not 8000.
  EXPECT_EQ((std::vector<std::string>{"Retrying in 1000 ms...", "Retrying in 2000 ms...", "Retrying in 4000 ms...",
                                      "Retrying in 5000 ms...", "Retrying in 5000 ms..."}),
            RetryDelays());
  // A connection-up while the stub exists asks for nothing.
  OnDispatcher([&] { link().OnConnectionUp(kova::rpc::ConnectionInfo()); });
  EXPECT_EQ(1u, capture.CountText("Stub already exists"));
  EXPECT_EQ(1u, fake->Calls("GetHostData").size());
  EXPECT_EQ(1u, fake->Calls("Subscribe").size());
  // Connection down: a failure schedules nothing.
  OnDispatcher([&] {
    // Close and failure run in one posted function, so nothing else posted to the dispatcher is
    // meant to come between them; the retry count must stay at the five from above.
    link().OnConnectionClosed(kova::net::Endpoint(FakeMonitoringProvider::kEndpoint), kova::rpc::CloseReason());
    link().StubCreateDone(boost::none, kova::rpc::STUB_NOT_CREATED);
  });
  EXPECT_EQ(5u, capture.CountText("Retrying in "));
}

// The stub's stream going down: the next stub is asked for after the stub back-off (1, 2, 4,
// 5, 5 s while creations fail), never at once; one creation is in flight at a time, and the old
// stub's own close is no second down report (that loop asked for host data without end).
TEST_F(ProviderLinkTest, AStubDownWaitsTheBackOffAndAsksOnce) {
  MakeLink();
  Linked();
  auto advance = [&](std::chrono::milliseconds by) { OnDispatcher([&] { timers.Advance(by); }); };
  // Work run on the dispatcher may post more work there. Three rounds, with a wait after each,
  // give such follow-up work time to run before a count is expected to be unchanged.
  auto drain = [&] {
    for (int i = 0; i < 3; ++i) OnDispatcher([] {});
  };
  const size_t creations = capture.CountText("Scheduling stub create");
  ASSERT_EQ(1u, creations);
  // This takes the first delay, 1000 ms. The four failures after it take 2000, 4000, 5000 and
  // 5000, which makes the five lines compared below.
  OnDispatcher([&] { link().OnStreamDown(kova::rpc::CloseReason()); });
  drain();
  EXPECT_EQ(creations, capture.CountText("Scheduling stub create")) << "not at once";
  // Creations that fail meanwhile continue the sequence.
  for (int i = 0; i < 4; ++i) {
    OnDispatcher([&] { link().StubCreateDone(boost::none, kova::rpc::STUB_NOT_CREATED); });
  }
  EXPECT_EQ((std::vector<std::string>{"Retrying in 1000 ms...", "Retrying in 2000 ms...", "Retrying in 4000 ms...",
                                      "Retrying in 5000 ms...", "Retrying in 5000 ms..."}),
            RetryDelays());
  // Each failure replaced the pending retry: one creation when the last delay is over.
  advance(std::chrono::milliseconds(4999));
  drain();
  EXPECT_EQ(creations, capture.CountText("Scheduling stub create"));
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Logged("Scheduling stub create", creations + 1));
  Linked(2);
  // A creation in flight is not asked for twice.
  OnDispatcher([&] { link().OnStreamDown(kova::rpc::CloseReason()); });
  // 1000 ms is enough because the stub that just succeeded reset the back-off.
  advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Logged("Scheduling stub create", creations + 2));
  // Asks again while the creation just scheduled may still be in flight; the unchanged count after
  // the third subscription shows that the request was absorbed.
  OnDispatcher([&] { link().GetAlarmsProviderStub(); });
  ASSERT_TRUE(fake->WaitForCalls("Subscribe", 3, seconds(15)));
  EXPECT_EQ(creations + 2, capture.CountText("Scheduling stub create"));
  // Nothing more follows on its own: no stream-down report of a dropped stub, no loop.
  EXPECT_FALSE(fake->WaitForCalls("GetHostData", 4, seconds(2)));
  EXPECT_EQ(3u, fake->Calls("GetHostData").size());
  EXPECT_EQ(creations + 2, capture.CountText("Scheduling stub create"));
}

TEST_F(ProviderLinkTest, ProviderRestartBringsNewStubHostDataAndSubscription) {
  MakeLink();
  Linked();
  fake.reset();
  // Waits until the link has noticed the loss, so that the new provider meets a link that has to
  // connect afresh.
  EXPECT_TRUE(Logged("Connection Closed with endpoint (tcp://127.0.0.1:4999)"));
  // A new node id after the restart replaces the old one.
  const std::string newNode = "22222222-0000-4000-8000-000000000002";
  fake.reset(new FakeMonitoringProvider);
  fake->SetHostDataAnswer(kova::testing::HostDataAnswer(kova::testing::kFakeSnUuid, newNode));
  // No manual timer is advanced, so the new stub must follow from the connection coming back and
  // not from a back-off retry. The count is 1 because the new fake has its own record.
  ASSERT_TRUE(fake->WaitForCalls("Subscribe", 1, seconds(30)));
  EXPECT_EQ(1u, fake->Calls("GetHostData").size());
  EXPECT_EQ(newNode, source.GetNodeInfoHelper().GetNodeUuid());
  auto event = Event(false, "");
  EXPECT_TRUE(reporter->Report(event));
  ASSERT_TRUE(fake->WaitForCalls("ProcessEventReport", 1, seconds(10)));
}

TEST_F(ProviderLinkTest, HostDataWithoutIdsAndAProviderThatNeverAnswers) {
  fake->SetHostDataAnswer(kova::testing::HostDataAnswer("", ""));
  MakeLink();
  // Neither part: both become the nil uuid text, and a subscription follows.
  ASSERT_TRUE(fake->WaitForCalls("Subscribe", 1, seconds(15)));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(kova::testing::WaitUntil([&] { return link().GetDpuId() == nil; }, seconds(10)));
  // No wait is needed, since the subscription and the SmartNIC id have both been awaited already.
  EXPECT_EQ(nil, source.GetNodeInfoHelper().GetNodeUuid());
  auto event = Event(true, "");
  // The nil text counts as a known uuid: the report is sent and carries it, whereas with no id at
  // all it would be dropped.
  EXPECT_TRUE(reporter->Report(event));
  ASSERT_TRUE(fake->WaitForCalls("ProcessEventReport", 1, seconds(10)));
  EXPECT_EQ(nil, Parse<pb::MonitoringEventReportMsg>(fake->Calls("ProcessEventReport")[0]).feature_reports(0).sn_uuid());
}

TEST_F(ProviderLinkTest, NoAnswerToHostDataKeepsReportsDroppedAndNeverBlocks) {
  // With no value set, the fake records the request but sends no answer, so the link stays without
  // a SmartNIC uuid.
  fake->SetHostDataAnswer(boost::none);
  MakeLink();
  ASSERT_TRUE(fake->WaitForCalls("GetHostData", 1, seconds(15)));
  auto event = Event(true, "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reporter->Report(event));
  // The bound separates a report that is dropped at once from one that waits for the host data
  // answer, which is not coming.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(1u, capture.CountText("snic can't send event reports due to missing sn uuid"));
  // The subscription follows the host data answer, so without that answer it is not made.
  EXPECT_TRUE(fake->Calls("Subscribe").empty());
}

TEST_F(ProviderLinkTest, DestructionTearsDownAndSilencesCallbacks) {
  MakeLink();
  Linked();
  // A stub retry pending on the manual timers must not reach the link once it is gone.
  OnDispatcher([&] { link().StubCreateDone(boost::none, kova::rpc::STUB_NOT_CREATED); });
  reporter.reset();
  EXPECT_EQ(1u, capture.CountText("Connection teardown: 1"));
  EXPECT_EQ(1u, capture.CountText("AlarmsProviderCommunicator destroyed"));
  const size_t before = capture.CountText("Scheduling stub create");
  // Ten seconds is beyond the 5 s cap, so the retry left pending above would be due now. The count
  // of creations must not move, even with a push and the provider's end on top.
  timers.Advance(seconds(10));
  fake->Push(pb::MonitoringSubClientRequestMsg());
  fake.reset();
  EXPECT_EQ(before, capture.CountText("Scheduling stub create"));
}

// Reports on the worker while host-data answers keep changing the SmartNIC uuid.
TEST_F(ProviderLinkTest, ReportsWhileHostDataChangesTheDpuId) {
  MakeLink();
  Linked();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      auto event = Event(true, "");
      reporter->Report(event);
      (void)reporter->GetDpuId();
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The two ids alternate, so each call really changes the value; the last one, with i at 19,
    // leaves kFakeSnUuid.
    OnDispatcher([&] { link().SetSnUuid(i % 2 ? kova::testing::kFakeSnUuid : kova::testing::kFakeNodeId); });
  }
  // Must come before the join, since the worker loops until it sees the flag.
  stop = true;
  worker.join();
}


// The same exchange straight to the provider and through a gateway at 4999 that forwards to
// the provider elsewhere (announcing the host's endpoint id behind it) gives the same records.
TEST_F(ProviderLinkTest, DirectAndThroughAGatewayGiveTheSameRecords) {
  // Each step waits for its call to arrive before the next begins. That fixes the order of the
  // records, so two runs can be compared as whole lists.
  auto script = [&] {
    MakeLink();
    Linked();
    auto event = Event(true, R"({"k": "v"})");
    EXPECT_TRUE(reporter->Report(event));
    EXPECT_TRUE(fake->WaitForCalls("ProcessEventReport", 1, seconds(10)));
    pb::MonitoringSubClientRequestMsg full;
    full.set_type(pb::MONITORING_REQUEST_FULL_SYNC);
    full.set_correlation_id("c-1");
    EXPECT_EQ(1u, fake->Push(full));
    EXPECT_TRUE(fake->WaitForCalls("SendMsg", 1, seconds(10)));
    EXPECT_TRUE(reporter->RequestSourceSync());
    EXPECT_TRUE(fake->WaitForCalls("ForwardSync", 1, seconds(10)));
    std::vector<std::string> records;
    // Method, context and the raw request bytes are joined, so a gateway that altered the caller's
    // name or the message would make the lists differ.
    for (const auto& call : fake->Calls()) records.push_back(call.method + "|" + call.context + "|" + call.request);
    // The second run builds its own link; this one must be gone before its provider is replaced.
    reporter.reset();
    return records;
  };
  const std::vector<std::string> direct = script();
  // The five are GetHostData, Subscribe, ProcessEventReport, SendMsg and ForwardSync. The
  // recording source only counts the full sync, so it adds no second report.
  ASSERT_EQ(5u, direct.size());
  // Frees port 4999, which the gateway's listener takes over below, while the provider moves to
  // 5999.
  fake.reset();

  const std::string behind = "tcp://127.0.0.1:5999";
  fake.reset(new FakeMonitoringProvider(behind));
  kova::testing::ProviderStack gateway;
  gateway.provider->rpc_transport().EnableForwarding();
  std::unique_ptr<kova::rpc::Server> listener(
      gateway.provider->NewServerBuilder().AddListeningEndpoint(FakeMonitoringProvider::kEndpoint).BuildStarted());
  // The gateway's own connection to the provider is opened and awaited first, so that a route
  // exists when the link's calls arrive to be forwarded.
  auto connected = std::make_shared<std::promise<boost::system::error_code>>();
  gateway.provider->transport().GetConnection(
      kova::net::Endpoint(behind), kova::net::ConnectionOptions(), kova::rpc::RpcConnectionOptions(),
      [connected](const boost::system::error_code& error, const boost::shared_ptr<kova::rpc::Connection>&) {
        connected->set_value(error);
      });
  auto result = connected->get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(seconds(10)));
  ASSERT_FALSE(result.get());

  EXPECT_EQ(direct, script());
  // Locals are destroyed before fixture members, so without this line the gateway would go before
  // the provider behind it.
  fake.reset();
}

// A whole event source on a "kova-edge" node with the default reporters: transitions reach the
// fake provider through the reporting worker, "dpu_id" in a context becomes the SmartNIC uuid,
// the node uuid from the provider appears in the traps, and leadership forwards a sync.
int AcceptConfig(const EventTypeCfgSampleChg*, int) { return 0; }

// No link or provider is built here, because the event source creates its own. The fixture
// therefore prepares just the files it reads, the directories for traps and the control socket,
// and the fake, which has to listen before the source starts.
class ProviderLinkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetPathRootForTest(dir.path());
    kova::testing::WriteTextFile(dir.path() + "/etc/kova_issue", "name x\nnode-type kova-edge\n");
    boost::filesystem::create_directories(dir.path() + "/var/spool/snmp");
    boost::filesystem::create_directories(dir.path() + "/var/run");
    kova::testing::WriteTextFile(dir.path() + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json",
                                 R"({"VM_NAME_OID": "1.3.6.1.4.1.4417.120.1.2.1"})");
    // Poll-based with one sample: a sample decides its transition at once.
    pt::ptree single = kova::testing::CatalogueEntry(7, 1);
    single.put("is_poll_based", true);
    single.put("sampling_interval", 1);
    single.put("sample_size", 1);
    single.put("sensitivity", 100);
    single.put("threshold", 1);
    // A copy, so the second type differs from the first only in its ids and in being a cluster
    // event, which the leadership step at the end needs.
    pt::ptree cluster = single;
    cluster.put("event_type_id", 2);
    cluster.put("event_id", "EV2");
    cluster.put("cluster_event", true);
    pt::ptree root;
    root.push_back({"key1", single});
    root.push_back({"key2", cluster});
    kova::testing::WriteJsonFile(dir.path() + "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json", root);
  }
  void TearDown() override { detail::SetPathRootForTest(""); }

  std::string TrapText() const {
    // Returns the first trap found, or empty text while there is none, so callers can poll it.
    // With more than one trap the directory order would decide which is returned.
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path() + "/var/spool/snmp")) {
      if (entry.path().extension() == ".trp") {
        std::ifstream in(entry.path().string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return std::string();
  }

  kova::testing::TempDir dir;
  FakeMonitoringProvider fake;
};

TEST_F(ProviderLinkSourceTest, TransitionsReachTheProviderAndTrapsCarryItsNodeUuid) {
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, EventSource_SetConfigCallback(h, AcceptConfig));
  ASSERT_EQ(0, EventSource_Start(h));
  ASSERT_TRUE(fake.WaitForCalls("Subscribe", 1, seconds(15)));
  // The sample is held back until the node uuid has arrived, or the trap could be written without
  // it.
  ASSERT_TRUE(kova::testing::WaitUntil(
      [&] { return h->GetNodeInfoHelper().GetNodeUuid() == kova::testing::kFakeNodeId; }, seconds(10)));

  EventSourceUuid entity;
  // Sixteen bytes of 0x11 read as 11111111-1111-1111-1111-111111111111, the text used below to ask
  // about this entity.
  memset(entity.data, 0x11, sizeof entity.data);
  // One true sample is enough to raise the event. The placeholder value of dpu_id is there to be
  // replaced, while vm-name has to survive unchanged.
  ASSERT_EQ(0, EventSource_SetEventInstanceSample(h, 1, entity, true, R"({"dpu_id": "x", "vm-name": "web1"})"));
  ASSERT_TRUE(fake.WaitForCalls("ProcessEventReport", 1, seconds(10)));
  auto report = Parse<pb::MonitoringEventReportMsg>(fake.Calls("ProcessEventReport")[0]);
  ASSERT_EQ(1, report.feature_reports_size());
  EXPECT_EQ(7u, report.feature_reports(0).feature_id());
  EXPECT_EQ(kova::testing::kFakeSnUuid, report.feature_reports(0).sn_uuid());
  const std::string context =
      report.feature_reports(0).event_type_statuses(0).instance_statuses(0).feature_context();
  pt::ptree parsed;
  std::istringstream in(context);
  // Parsed instead of compared as text, so the check does not depend on spacing or key order after
  // the context was rewritten.
  pt::read_json(in, parsed);
  EXPECT_EQ(kova::testing::kFakeSnUuid, parsed.get<std::string>("dpu_id"));

  ASSERT_TRUE(kova::testing::WaitUntil([&] { return !TrapText().empty(); }, seconds(10)));
  EXPECT_NE(std::string::npos, TrapText().find(kova::testing::kFakeNodeId)) << TrapText();

  // The provider asks about the raised entity, an unknown one, then for a full sync: the
  // raised instance is reported again to the provider only (no second trap).
  auto sync = [](const char* correlation, const std::string& entityText) {
    pb::MonitoringSubClientRequestMsg r;
    r.set_type(pb::MONITORING_REQUEST_SYNC);
    r.set_correlation_id(correlation);
    r.mutable_sync_request()->set_event_type_id(1);
    *r.mutable_sync_request()->mutable_entity_id() = kova::testing::UuidMessage(entityText);
    return r;
  };
  ASSERT_EQ(1u, fake.Push(sync("raised", "11111111-1111-1111-1111-111111111111")));
  ASSERT_TRUE(fake.WaitForCalls("SendMsg", 1, seconds(10)));
  // Sent after the first answer has arrived, so the answers' positions in the record match the
  // order of the questions.
  ASSERT_EQ(1u, fake.Push(sync("unknown", "22222222-1111-1111-1111-111111111111")));
  ASSERT_TRUE(fake.WaitForCalls("SendMsg", 2, seconds(10)));
  auto raised = Parse<pb::MonitoringSubClientResponseMsg>(fake.Calls("SendMsg")[0]);
  EXPECT_EQ("raised", raised.correlation_id());
  EXPECT_TRUE(raised.sync_response().status());
  EXPECT_NE(std::string::npos, raised.sync_response().feature_context().find("web1"));
  auto unknown = Parse<pb::MonitoringSubClientResponseMsg>(fake.Calls("SendMsg")[1]);
  // For a known type with an unknown entity the status is present and false. An unknown event
  // type, by contrast, gets an answer with no status at all.
  EXPECT_TRUE(unknown.sync_response().has_status());
  EXPECT_FALSE(unknown.sync_response().status());
  EXPECT_EQ("", unknown.sync_response().feature_context());

  pb::MonitoringSubClientRequestMsg full;
  full.set_type(pb::MONITORING_REQUEST_FULL_SYNC);
  full.set_correlation_id("full");
  ASSERT_EQ(1u, fake.Push(full));
  // The first report came from the sample, so a total of two means that the full sync sent the
  // raised instance again.
  ASSERT_TRUE(fake.WaitForCalls("ProcessEventReport", 2, seconds(10)));
  ASSERT_TRUE(fake.WaitForCalls("SendMsg", 3, seconds(10)));
  size_t traps = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(dir.path() + "/var/spool/snmp")) {
    traps += entry.path().extension() == ".trp" ? 1 : 0;
  }
  // Counted after the second report and the answer have both arrived; the single trap is the one
  // from the original transition.
  EXPECT_EQ(1u, traps);

  // Type 2 is the catalogue entry marked as a cluster event, and taking leadership for it leads to
  // the ForwardSync call.
  const uint16_t clusterType = 2;
  EXPECT_EQ(0, EventSource_SetClusterEventLeader(h, true, &clusterType, 1));
  ASSERT_TRUE(fake.WaitForCalls("ForwardSync", 1, seconds(10)));
  EXPECT_EQ(1u, fake.Calls("ForwardSync").size());
  // Done inside the test body, while the fake provider and the directory tree that the source uses
  // still exist.
  EventSource_Destroy(h);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

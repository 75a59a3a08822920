// The client core: validation, what each send puts on the wire, the stopped state, thread and
// process heartbeats, process name and the start and stop of clients sharing the link. Tests
// touching the process-wide link run in forked children in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mev/log.h"
#include "mev/tests/mev_client_fixture.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::InPrivateNetwork;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Makes n separate default-constructed messages. List(0) is a real but empty list, which the
// validation table keeps apart from a null list pointer.
boost::shared_ptr<MetricsAgentMessageList> List(size_t n) {
  auto list = boost::make_shared<MetricsAgentMessageList>();
  for (size_t i = 0; i < n; ++i) list->push_back(boost::make_shared<MetricsAgentMessage>());
  return list;
}

// One row of the validation table. A call returning 1 was rejected by validation. A call returning
// 12 passed validation and was refused only because the client is not started, so the table can
// tell the two apart with no agent or network.
struct ValidationCase {
  std::string name;
  std::function<int(MevPmClient&)> call;
  int rc;
  std::vector<std::string> warnings;  // each logged at level 3
};

// A key or list rejected by validation logs two warnings: the reason, then the name of the entry
// point that gave up. The texts are compared as logged, so a change of wording in the client has
// to be repeated here.
const char kKeyNull[] = "MevPmClient::ValidateMetricParam: metricKey NULL";
const char kHeartbeat[] = "MevPmClient::ValidateMetricParam: not allow to send process heartbeat via metric";
const char kEmptyList[] = "MevPmClient::ValidateMetricParam: number could not be emtpy";
const char kSendFailed[] = "MevPmClient::SendMetric: param validation failed.";
const char kDeleteFailed[] = "MevPmClient::DeleteMetric: param validation failed.";

// Checks that the reserved key is compared whole and case-sensitively: "heartbeat" is refused,
// while "Heartbeat", "heartbeat.x" and "xheartbeat" pass. The key is judged before the list, so
// "heartbeat" with List(0) reports only the heartbeat reason. A null single message yields just
// the entry point's own warning, hence rows with one text.
TEST(MevClientValidationTest, TableOfKeysAndLists) {
  std::vector<ValidationCase> cases = {
      {"empty key", [](MevPmClient& c) { return c.SendMetric("", 1.0); }, 1, {kKeyNull, kSendFailed}},
      {"heartbeat", [](MevPmClient& c) { return c.SendMetric("heartbeat", 1.0); }, 1, {kHeartbeat, kSendFailed}},
      {"heartbeat bool", [](MevPmClient& c) { return c.SendMetric("heartbeat", true); }, 1, {kHeartbeat, kSendFailed}},
      {"Heartbeat passes", [](MevPmClient& c) { return c.SendMetric("Heartbeat", 1.0); }, 12, {}},
      {"heartbeat.x passes", [](MevPmClient& c) { return c.SendMetric("heartbeat.x", "v"); }, 12, {}},
      {"xheartbeat passes", [](MevPmClient& c) { return c.SendMetric("xheartbeat", false); }, 12, {}},
      {"empty list", [](MevPmClient& c) { return c.SendMetric("k", List(0)); }, 1, {kEmptyList, kSendFailed}},
      {"no list", [](MevPmClient& c) { return c.SendMetric("k", boost::shared_ptr<MetricsAgentMessageList>()); },
       1, {kEmptyList, kSendFailed}},
      {"list, heartbeat first", [](MevPmClient& c) { return c.SendMetric("heartbeat", List(0)); }, 1,
       {kHeartbeat, kSendFailed}},
      {"list with options", [](MevPmClient& c) { return c.SendMetric("k", List(0), boost::make_shared<MetricOptions>()); },
       1, {kEmptyList, kSendFailed}},
      {"no message", [](MevPmClient& c) { return c.SendMetric("k", boost::shared_ptr<MetricsAgentMessage>()); }, 1,
       {kSendFailed}},
      {"no mp-tsdb message",
       [](MevPmClient& c) { return c.SendMetric("k", boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg>()); }, 1,
       {kSendFailed}},
      {"delete empty key", [](MevPmClient& c) { return c.DeleteMetric(""); }, 1, {kKeyNull, kDeleteFailed}},
      {"delete needs no list", [](MevPmClient& c) { return c.DeleteMetric("k"); }, 12, {}},
      {"delete empty list", [](MevPmClient& c) { return c.DeleteMetric("k", List(0)); }, 1,
       {kEmptyList, kDeleteFailed}},
      {"delete list", [](MevPmClient& c) { return c.DeleteMetric("k", List(2)); }, 12, {}},
  };
  // Never started, so a call that passes validation ends with 12 and no link is needed.
  MevPmClient client("vert");
  ScopedLogLevel level(library_log_level, log_level::kInfo);
  for (const auto& c : cases) {
    // A fresh capture for each row starts the warning count at zero.
    LogCapture capture(log_level::kInfo);
    EXPECT_EQ(c.call(client), c.rc) << c.name;
    size_t warnings = 0;
    // The comparison adds 0 or 1. Counting all warnings, and not just searching for the expected
    // ones, makes a row fail when a call logs an additional warning, such as an empty-list warning
    // after the heartbeat one.
    for (const auto& m : capture.Messages()) warnings += m.level == log_level::kWarning;
    EXPECT_EQ(warnings, c.warnings.size()) << c.name;
    for (const auto& w : c.warnings) {
      auto found = capture.FindText(w);
      ASSERT_TRUE(found) << c.name << ": " << w;
      EXPECT_EQ(found->level, log_level::kWarning);
    }
    // The info line comes from the implementation's SendMetric, also for the DeleteMetric rows,
    // and shows that the call got past validation and was stopped by the missing start.
    if (c.rc == 12) {
      EXPECT_TRUE(capture.FindText("MevPmClientImpl::SendMetric - client vert has not been started, could not send metric"))
          << c.name;
    }
  }
}

// 0 means acceptable and 1 rejected, for the key as well as the interval. An interval of 1 passes,
// while 0 and negative values do not.
TEST(MevClientValidationTest, RegistrationParameters) {
  EXPECT_EQ(ValidateRegistrationParam("k", 1), 0);
  EXPECT_EQ(ValidateRegistrationParam("", 1), 1);
  EXPECT_EQ(ValidateRegistrationParam("heartbeat", 1), 1);
  EXPECT_EQ(ValidateRegistrationParam("k", 0), 1);
  EXPECT_EQ(ValidateRegistrationParam("k", -5), 1);
}

// Arguments here are all valid, so 12 can only come from the missing start. The fake agent is
// listening throughout, which gives the zero counts at the end their meaning: a connection attempt
// would have been seen.
TEST(MevClientTest, EverySendBeforeStartIsNotStartedAndSendsNothing) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient client("vert");
    EXPECT_EQ(client.SendMetric("a", 1.0), 12);
    EXPECT_EQ(client.SendMetric("a", true), 12);
    EXPECT_EQ(client.SendMetric("a", std::string("s")), 12);
    EXPECT_EQ(client.SendMetric("a", boost::make_shared<MetricsAgentMessage>()), 12);
    EXPECT_EQ(client.SendMetric("a", List(1)), 12);
    EXPECT_EQ(client.SendMetric("a", boost::make_shared<ostrim::kova::mev::AgentsMetricsMsg>()), 12);
    EXPECT_EQ(client.DeleteMetric("a"), 12);
    EXPECT_EQ(client.StartFullsync(), 12);
    EXPECT_EQ(client.StopFullsync(), 12);
    // Returns no code, so only the absent link and the agent's counters can show that nothing was
    // sent.
    client.SendThreadHeartbeat("worker");
    // The link is created by Start, not by the constructor or by a send.
    EXPECT_FALSE(client.Impl()->Link());
    EXPECT_EQ(setting.agent.Connections(), 0);
    EXPECT_EQ(setting.agent.FrameCount(), 0u);
  }));
}

TEST(MevClientTest, WhatEachSendPutsOnTheWire) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient client("vert");
    client.Start();
    // Returns once the announce frames have arrived and the ack queue is empty, so the sends below
    // start from a quiet link.
    ASSERT_TRUE(setting.Connect(client));
    EXPECT_EQ(client.SendMetric("d", 2.5), 0);
    EXPECT_EQ(client.SendMetric("b", true), 0);
    EXPECT_EQ(client.SendMetric("s", std::string("text")), 0);
    EXPECT_EQ(client.SendMetric("m", boost::make_shared<MetricsAgentMessage>()), 0);
    EXPECT_EQ(client.SendMetric("l", List(2)), 0);
    EXPECT_EQ(client.DeleteMetric("del"), 0);
    EXPECT_EQ(client.DeleteMetric("dell", List(1)), 0);
    client.SendThreadHeartbeat("worker");
    {
      LogCapture capture(log_level::kInfo);
      client.SendThreadHeartbeat("");
      auto w = capture.FindText("MevPmClient::SendThreadHeartbeat:thread name could not be NULL");
      ASSERT_TRUE(w);
      EXPECT_EQ(w->level, log_level::kWarning);
    }
    // Bounds the time StartFullsync may hold its caller. The check on the "fullsync" frames
    // further down shows that the request still went out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.StartFullsync(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
    EXPECT_EQ(client.StopFullsync(), 0);

    // Expected form of the one frame sent under a key. The options field tells an absent flag (-1)
    // from a written one, which a plain 0 could not do.
    struct Want {
      std::string key;
      uint32_t wireType;
      int options;  // -1 none, else flag value written (1 or 2)
      uint32_t operation;
      int messages;
    };
    // Plain values use types 1 to 3 and carry no flag. Message sends use type 4 with flag 1 and
    // operation 1, one entry per message, so List(2) gives 2. Deletes use operation 2: with no
    // list the flag is 1 and there are no messages, with List(1) the flag is 2 and there is one
    // message.
    std::vector<Want> wants = {{"d", 1, -1, 0, 0},    {"b", 2, -1, 0, 0},      {"s", 3, -1, 0, 0},
                               {"m", 4, 1, 1, 1},     {"l", 4, 1, 1, 2},       {"del", 4, 1, 2, 0},
                               {"dell", 4, 2, 2, 1},  {"worker.heartbeat", 2, -1, 0, 0}};
    for (const auto& w : wants) {
      auto metrics = setting.Metrics(w.key);
      // Exactly one frame per key, so a repeated send fails too. There is no wait before this
      // read: the test relies on a frame being at the agent when its send call returns.
      ASSERT_EQ(metrics.size(), 1u) << w.key;
      const auto& m = metrics[0];
      EXPECT_EQ(m.vertical(), "vert") << w.key;
      EXPECT_EQ(m.type(), w.wireType) << w.key;
      EXPECT_TRUE(m.options().with_ack()) << w.key;
      EXPECT_EQ(m.messages_size(), w.messages) << w.key;
      if (w.options < 0) {
        // Tests presence and not value, because an unset protobuf number reads as 0.
        EXPECT_FALSE(m.options().has_flag()) << w.key;
      } else {
        EXPECT_EQ(m.options().flag(), static_cast<uint32_t>(w.options)) << w.key;
        EXPECT_TRUE(m.options().copied_flag()) << w.key;
      }
      EXPECT_EQ(m.options().operation(), w.operation) << w.key;
    }
    // The loop has asserted one frame for each of these keys, so index 0 exists.
    EXPECT_EQ(setting.Metrics("d")[0].double_value(), 2.5);
    EXPECT_TRUE(setting.Metrics("worker.heartbeat")[0].bool_value());
    EXPECT_EQ(setting.Metrics("s")[0].string_value(), "text");
    // Both fullsync calls send a string metric under the same key, so they are told apart by
    // value, and their order must be the order of the calls.
    auto fullsync = setting.Metrics("fullsync");
    ASSERT_EQ(fullsync.size(), 2u);
    EXPECT_EQ(fullsync[0].string_value(), "start");
    EXPECT_EQ(fullsync[1].string_value(), "stop");
    EXPECT_EQ(fullsync[0].type(), 3u);
    EXPECT_EQ(fullsync[0].vertical(), "vert");
    client.Stop();
  }));
}

// The process heartbeat belongs to one client at a time. The two clients use different thresholds,
// 3 and 4, so the frames at the agent show whose request took effect.
TEST(MevClientTest, ProcessHeartbeatArgumentsAndHandOver) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient first("v1");
    MevPmClient second("v2");
    {
      LogCapture capture(log_level::kInfo);
      // Zero and negative intervals and a zero threshold are each refused with one warning, before
      // the implementation is reached.
      first.StartProcessHeartbeat(0, 3);
      first.StartProcessHeartbeat(5, 0);
      first.StartProcessHeartbeat(-1, 3);
      EXPECT_EQ(capture.CountText("MevPmClient::StartProcessHeartbeat: invalid interval"), 3u);
      EXPECT_TRUE(capture.FindText("invalid interval -1 threshold 3"));
      EXPECT_FALSE(capture.FindText("MevPmClientImpl::StartProcessHeartbeat"));
      // Not started: the info line, nothing else.
      first.StartProcessHeartbeat(5, 3);
      EXPECT_TRUE(capture.FindText("MevPmClientImpl::StartProcessHeartbeat - client v1 has not been started"));
    }
    // The stop flag is static and shared by all clients. True means that no process heartbeat is
    // running, which is still so after the refused calls above.
    EXPECT_TRUE(MevPmClientImpl::_heartbeatStop.load());
    first.Start();
    second.Start();
    // Connecting through the first client serves both, as they share the link.
    ASSERT_TRUE(setting.Connect(first));
    first.StartProcessHeartbeat(5, 3);
    EXPECT_FALSE(MevPmClientImpl::_heartbeatStop.load());
    // The threshold is reported as a metric of its own and may arrive after the call has returned,
    // so the test polls for the value 3.
    ASSERT_TRUE(setting.agent.WaitFor(
        [&] {
          for (const auto& m : setting.Metrics("heartbeat.threshold")) {
            if (m.double_value() == 3) return true;
          }
          return false;
        },
        seconds(5)));
    // While the first client owns the heartbeat, the second can neither take it over nor stop it.
    // The flag stays false and no threshold of 4 is seen.
    second.StartProcessHeartbeat(7, 4);
    second.StopProcessHeartbeat();
    EXPECT_FALSE(MevPmClientImpl::_heartbeatStop.load());
    for (const auto& m : setting.Metrics("heartbeat.threshold")) EXPECT_NE(m.double_value(), 4);
    first.StopProcessHeartbeat();
    EXPECT_TRUE(MevPmClientImpl::_heartbeatStop.load());
    // Free again: the second may start it now.
    second.StartProcessHeartbeat(7, 4);
    EXPECT_FALSE(MevPmClientImpl::_heartbeatStop.load());
    second.StopProcessHeartbeat();
    first.Stop();
    second.Stop();
  }));
}

TEST(MevClientTest, ProcessNameStartAndStopLines) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    ScopedLogLevel level(library_log_level, log_level::kInfo);
    MevPmClient client("vert");
    // The first name set before the start wins: "p2" is ignored, and the frames, those of the
    // announce included, carry "p1".
    client.SetProcessName("p1");
    client.SetProcessName("p2");
    client.Start();
    ASSERT_TRUE(setting.Connect(client));
    EXPECT_EQ(client.SendMetric("k", 1.0), 0);
    for (const auto& f : setting.agent.Frames()) EXPECT_EQ(f.msg.process_name(), "p1");
    // Opened after the first Start, so the "started" line found below must come from the repeated
    // Start on a running client.
    LogCapture capture(log_level::kInfo);
    client.SetProcessName("p3");
    EXPECT_TRUE(capture.FindText(
        "MevPmClientImpl::SetProcName - client vert started, it is not allowed to change process name"));
    EXPECT_EQ(client.Impl()->Link()->GetProcName(), "p1");
    client.Start();
    EXPECT_TRUE(capture.FindText("MevPmClientImpl::Start - client vert started"));
    EXPECT_EQ(client.GetVerticalName(), "vert");
    EXPECT_TRUE(capture.FindText("MevPmClient::GetVerticalName: vertical name - vert"));
    client.Stop();
    client.Stop();
    EXPECT_TRUE(capture.FindText("MevPmClientImpl::Stop - client vert stopped"));
  }));
}

// Compares link pointers only, so the links need not connect.
TEST(MevClientTest, StopReleasesTheSharedLinkButTheClientKeepsItsOwn) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient first("v1");
    MevPmClient second("v2");
    first.Start();
    // Holding the old link keeps its address from being reused, so that a different pointer later
    // really means a new link.
    auto old = first.Impl()->Link();
    ASSERT_TRUE(old);
    // With a shared link present, the call hands it out and the name "x" has no effect. The
    // process name stays "v1", taken from the vertical of the client whose Start made the link.
    EXPECT_EQ(MevPmClientSocket::GetInstance("x", false), old);
    EXPECT_EQ(old->GetProcName(), "v1");
    first.Stop();
    second.Start();
    auto fresh = second.Impl()->Link();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->GetProcName(), "v2");
    // A restarted client goes back to the link it already had and does not join or replace the
    // shared one. Two links are now in use, and each is stopped through its own client.
    first.Start();
    EXPECT_EQ(first.Impl()->Link(), old);
    EXPECT_EQ(MevPmClientSocket::GetInstance("x", false), fresh);
    first.Stop();
    second.Stop();
  }));
}

TEST(MevClientTest, StoppingOneClientKeepsTheLinkAndRegistrationsOfTheOthers) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient a("va");
    MevPmClient b("vb");
    a.Start();
    b.Start();
    ASSERT_TRUE(setting.Connect(b));
    a.Stop();
    {
      MevPmClient c("vc");
      c.Start();
      EXPECT_EQ(c.Impl()->Link(), b.Impl()->Link());  // one link while a client still uses it
      c.Stop();
    }
    EXPECT_TRUE(b.Impl()->Link()->IsConnected());
    // Counts how often ProfileChange is listed in event frames with action 1. A frame naming it
    // beside another type adds 1, and a repeated registration would bring the total to 2, which
    // the check for exactly 1 rejects.
    auto registrations = [&] {
      size_t n = 0;
      for (const auto& f : setting.agent.Frames()) {
        if (!f.msg.has_event() || f.msg.event().action() != 1) continue;
        for (auto type : f.msg.event().events()) n += static_cast<int>(type) == static_cast<int>(MevEventTypeConverter::ToPbType(ProfileChange));
      }
      return n;
    };
    b.RegisterEventNotification({ProfileChange}, [](boost::shared_ptr<MevEventNotify>) {});
    EXPECT_TRUE(setting.agent.WaitFor([&] { return registrations() == 1; }, seconds(5)));
    b.Stop();
    // Only the stop of the last remaining client closes the connection.
    EXPECT_TRUE(setting.agent.WaitForClientClose(1, seconds(3)));
  }));
}

// On the link's real connect timer: a ChannelRecover callback, run inside the connect
// procedure, stops and destroys the process's only client, so the procedure holds the link's
// last reference.
TEST(MevClientTest, DestroyingTheLastHolderOfTheLinkInsideItsConnectProcedure) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    // Used directly because ClientSetting would install the manual timer factory, and this test
    // needs the real one.
    kova::testing::FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LogCapture capture;
    auto* client = new MevPmClient("vert");
    std::atomic<bool> gone{false};
    client->RegisterEventNotification({ChannelRecover}, [&](boost::shared_ptr<MevEventNotify>) {
      // The exchange lets only the first callback go on, so the client is deleted once. The flag
      // is set before the deletion, so seeing it true does not mean that the teardown has ended,
      // and the test waits for that separately.
      if (gone.exchange(true)) return;
      // Deleting alone would leave the link running, as the destructor does not stop it.
      client->Stop();
      delete client;
    });
    client->Start();
    // A weak pointer, since a shared one held here would keep the link alive and expired() could
    // not become true.
    boost::weak_ptr<MevPmClientSocket> link = client->Impl()->Link();
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return gone.load(); }, seconds(15)));
    EXPECT_TRUE(kova::testing::WaitUntil([&] { return link.expired(); }, seconds(5)));
    // The log line reports a teardown passed on by the thread that dropped the last reference.
    // Exactly one must complete.
    EXPECT_TRUE(kova::testing::WaitUntil(
        [&] { return capture.CountText("EndDispatcher: handed-off teardown done") == 1; }, seconds(5)));
    EXPECT_TRUE(agent.WaitForClientClose(1, seconds(3)));
  }));
}

}  // namespace
}  // namespace mev
}  // namespace kova

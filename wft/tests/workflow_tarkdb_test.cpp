// Tracing that follows the configuration database: a daemon's client against the fake server,
// the global configuration object streamed on VDb 1's Monitor call, and what the facade does
// with each update. The facade is process-wide, so each test runs in a forked child with its own
// server, provider and client; tracers come from the CreateTracer hook, except in the one test
// whose LOCAL tracer exports to the span sink in a private network namespace.
#include "wft/workflow_tarkdb.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "runtime/asio_kova_provider.h"
#include "tarkdb/log.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"
#include "testing/wft/facade_fixture.h"
#include "testing/wft/span_sink.h"
#include "wft/log.h"
#include "wft/workflow_util.h"

namespace kova {
namespace wft {
namespace {

using namespace ostrim::kova::tarkdb;
using kova::testing::WaitUntil;
using testing::InChild;
using testing::TracerHook;

// A daemon's client (default session, monitors set up on connect) against a fake server.
struct Daemon {
  Daemon()
      : uri("unix://" + dir.path() + "/tarkdb.sock"),
        server(uri),
        provider(kova::AsioKovaProvider::Options{false, false, nullptr}, boost::property_tree::ptree(), "wft-daemon") {
    server.Start();
    provider.RunAsync(2);
    client = MakeClient();
  }
  ~Daemon() {
    client.reset();
    provider.StopAndWait(true);
  }
  boost::shared_ptr<kova::tarkdb::TarkDbClient> MakeClient() {
    auto made = boost::make_shared<kova::tarkdb::TarkDbClient>("wft", kova::net::Endpoint(uri), provider, nullptr, true,
                                                               true, false);
    made->StartAsync();
    EXPECT_TRUE(WaitUntil([&] { return made->state() == kova::tarkdb::TarkDbClient::CONNECTED; }));
    return made;
  }
  // Streams one update on VDb 1's latest Monitor call.
  void Send(const MonitorUpdateMsg& update) {
    MonitorResponseMsg response;
    *response.add_updates() = update;
    EXPECT_TRUE(server.SendMonitor(1, response));
  }
  void Send(const GlobalConfigMsg& global) { Send(Update(136, global.SerializeAsString())); }
  static MonitorUpdateMsg Update(int type, const std::string& object) {
    MonitorUpdateMsg update;
    update.set_object_type(static_cast<ObjectType>(type));
    update.set_object(object);
    return update;
  }

  kova::testing::TempDir dir;
  std::string uri;
  kova::testing::FakeTarkDbServer server;
  kova::AsioKovaProvider provider;
  boost::shared_ptr<kova::tarkdb::TarkDbClient> client;
};

struct Logs {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel wft{library_log_level, 6};
  kova::testing::ScopedLogLevel tarkdb{kova::tarkdb::library_log_level, 6};
  bool Wait(const std::string& text, size_t n = 1) {
    return WaitUntil([&] { return capture.CountText(text) >= n; });
  }
};

GlobalConfigMsg Settings(bool enabled, uint32_t queue = 1000) {
  GlobalConfigMsg global;
  WorkFlowTraceConfigMsg* settings = global.mutable_workflow_trace_config();
  settings->set_enabled(enabled);
  settings->set_tracer_type(LOCAL);
  settings->set_max_queue_size(queue);
  settings->set_sampler_type(CONST);
  settings->set_sampler_param(1.0);
  return global;
}

WorkFlowGranularEntryMsg* Entry(GlobalConfigMsg* global, const char* workflow, std::vector<std::string> tags,
                                bool enabled) {
  WorkFlowGranularEntryMsg* entry = global->mutable_workflow_trace_config()->add_granular();
  if (workflow) entry->set_workflow_name(workflow);
  for (const std::string& tag : tags) entry->add_tags(tag);
  entry->set_enabled(enabled);
  return entry;
}

bool Opens(const std::string& root_name) {
  WorkflowUtil scope(root_name, true);
  return WorkflowTrace::ThreadStackDepth() == 1;
}

TEST(WorkflowTarkdbTest, InitRegistersTheModuleForTheGlobalConfiguration) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    WorkflowUtil::Init(boost::shared_ptr<kova::tarkdb::TarkDbClient>(), "svc");
    auto refused = logs.capture.FindText("Invalid tarkdb client");
    ASSERT_TRUE(refused);
    EXPECT_EQ(log_level::kInfo, refused->level);

    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "svc");
    ASSERT_TRUE(WaitUntil([&] { return !daemon.server.configure_requests().empty(); }));
    const ConfigureMonitorRequestMsg request = daemon.server.configure_requests()[0];
    EXPECT_EQ(1u, request.vdb_id());
    ASSERT_EQ(1, request.add_size());
    EXPECT_EQ(136, request.add(0).statement().object_type());
    EXPECT_TRUE(request.add(0).flag());
    // A second Init with the same client registers nothing again.
    WorkflowUtil::Init(daemon.client, "svc");
    EXPECT_TRUE(logs.capture.FindText("Workflow tracing already follows this tarkdb client"));
    EXPECT_FALSE(logs.capture.FindText("TarkDbClient already has a callback registered formodule_id: 209999"));
    // The Monitor request after a reconnection carries the statement.
    daemon.server.Stop();
    daemon.server.Start();
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.monitor_calls().size() >= 2; }));
    const MonitorRequestMsg monitor = daemon.server.monitor_calls().back().request;
    ASSERT_EQ(1, monitor.statements_size());
    EXPECT_EQ(136, monitor.statements(0).statement().object_type());
  }));
}

TEST(WorkflowTarkdbTest, TracingFollowsTheSettingsInTheDatabase) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "svc");
    ASSERT_TRUE(WaitUntil([&] { return !daemon.server.configure_requests().empty(); }));

    daemon.Send(Settings(true));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    EXPECT_EQ(1u, hook.CreationCount());
    EXPECT_EQ("svc", hook.Creations()[0].service);

    // Only granular entries change: no new tracer, the settings taken over.
    GlobalConfigMsg granular = Settings(true);
    Entry(&granular, "PortAttachOp", {"TN", "X"}, false);
    daemon.Send(granular);
    ASSERT_TRUE(logs.Wait("Workflow tracer configuration doesn't change, updating granular setting"));
    EXPECT_EQ(1u, hook.CreationCount());
    EXPECT_FALSE(Opens("HandlerThread.DoVifPortOperation"));
    EXPECT_TRUE(Opens("ConfigApp.HandleDPUpdateMsg"));

    // Settings removed: off with its line.
    daemon.Send(GlobalConfigMsg());
    ASSERT_TRUE(logs.Wait("Received empty trace msg from TarkDB and delete tracer"));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() == nullptr; }));

    // On again, then enabled false: off without that line.
    daemon.Send(Settings(true, 500));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    EXPECT_EQ(2u, hook.CreationCount());
    daemon.Send(Settings(false));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() == nullptr; }));
    EXPECT_EQ(1u, logs.capture.CountText("Received empty trace msg from TarkDB and delete tracer"));
  }));
}

TEST(WorkflowTarkdbTest, GranularEntriesAndBadUpdates) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "svc");
    ASSERT_TRUE(WaitUntil([&] { return !daemon.server.configure_requests().empty(); }));

    GlobalConfigMsg global = Settings(true);
    Entry(&global, "Unknown", {"TN"}, true);
    Entry(&global, nullptr, {"TN"}, true)->set_entry_name("nameless");
    Entry(&global, nullptr, {"TN"}, true);
    Entry(&global, "PortAttachOp", {}, true);
    Entry(&global, "PortAttachOp", {"X"}, true);
    Entry(&global, "VifConnectOp", {"TN"}, true);
    Entry(&global, "VifConnectOp", {"TN"}, false);
    daemon.Send(global);
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    const struct {
      const char* text;
      int level;
    } lines[] = {
        {"Skip granular setting for workflow entry:Unknown, no internal span name", log_level::kInfo},
        {"Invalid workflow granular setting entry, name:nameless", log_level::kError},
        {"Invalid workflow granular setting entry, name:null", log_level::kError},
        {"Invalid workflow granular setting entry: PortAttachOp, no tag field", log_level::kError},
        {"Skip granular setting for workflow entry:PortAttachOp", log_level::kDebug},
        {"Add granular setting for workflow entry:VifConnectOp(ConfigApp.HandleDPUpdateMsg), enabled:1",
         log_level::kInfo},
    };
    for (const auto& line : lines) {
      auto found = logs.capture.FindText(line.text);
      ASSERT_TRUE(found) << line.text;
      EXPECT_EQ(line.level, found->level) << line.text;
    }
    // The first VifConnectOp entry stays; the port entries without "TN" or tags changed nothing.
    EXPECT_TRUE(Opens("ConfigApp.HandleDPUpdateMsg"));
    EXPECT_TRUE(Opens("HandlerThread.DoVifPortOperation"));

    const size_t before = hook.CreationCount();
    logs.capture.Clear();
    // The client hands the follower only type 136; the follower's own checks, called directly.
    WorkflowTarkdb direct("svc");
    direct.MonitorUpdateCB(Daemon::Update(0, "x"));
    auto invalid = logs.capture.FindText("Received INVALID type msg from TarkDB");
    ASSERT_TRUE(invalid);
    EXPECT_EQ("errorCode:WFTEC000", invalid->tag);
    direct.MonitorUpdateCB(Daemon::Update(Profile, Settings(false).SerializeAsString()));
    MonitorUpdateMsg without_object;
    without_object.set_object_type(static_cast<ObjectType>(136));
    direct.MonitorUpdateCB(without_object);
    EXPECT_TRUE(WorkflowUtil::GetTrace() != nullptr);
    daemon.Send(Daemon::Update(136, std::string("\xff\xff\xff", 3)));
    ASSERT_TRUE(logs.Wait("Failed to parse global configuration from TarkDB"));
    EXPECT_TRUE(logs.capture.FindTag("errorCode:WFTEC000"));
    GlobalConfigMsg no_queue = Settings(true);
    no_queue.mutable_workflow_trace_config()->clear_max_queue_size();
    daemon.Send(no_queue);
    ASSERT_TRUE(logs.Wait("Invalid max queue size"));
    GlobalConfigMsg no_sampler = Settings(true);
    no_sampler.mutable_workflow_trace_config()->clear_sampler_type();
    daemon.Send(no_sampler);
    ASSERT_TRUE(logs.Wait("Invalid sampler type 0"));
    GlobalConfigMsg type9 = Settings(true, 700);
    type9.mutable_workflow_trace_config()->set_tracer_type(9);
    daemon.Send(type9);
    ASSERT_TRUE(logs.Wait("9 Tracer config type error svc"));
    EXPECT_TRUE(WorkflowUtil::GetTrace() != nullptr);
    EXPECT_EQ(before, hook.CreationCount());
  }));
}

TEST(WorkflowTarkdbTest, AReplacedFollowerIsNeverCalledAgain) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "svc");
    // A probe module on the first client tells when its deliveries have run.
    std::atomic<bool> fenced{false};
    ASSERT_TRUE(daemon.client->RegisterMonitorCallback(
        5, [&](const MonitorUpdateMsg& update) { fenced = fenced || update.object() == "fence"; }, [] {}, 1));
    MonitorStatementMsg probe;
    probe.mutable_statement()->set_object_type(Container);
    ASSERT_TRUE(daemon.client->ConfigureMonitor({probe}, {}, 5, 1));
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.configure_requests().size() == 2; }));

    // A second client takes over; its VDb 1 call is the server's latest.
    boost::shared_ptr<kova::tarkdb::TarkDbClient> second = daemon.MakeClient();
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.monitor_calls().size() == 2; }));
    WorkflowUtil::Init(second, "svc2");
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.configure_requests().size() == 3; }));
    daemon.Send(Settings(true));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    EXPECT_EQ("svc2", hook.Creations().back().service);
    WorkflowUtil::Destroy("svc2");

    // The first client still delivers type 136 to module 209999: its released follower hears nothing.
    ASSERT_TRUE(daemon.server.EndMonitor(1, 0));
    daemon.Send(Settings(true, 300));
    daemon.Send(Daemon::Update(Container, "fence"));
    ASSERT_TRUE(WaitUntil([&] { return fenced.load(); }));
    EXPECT_FALSE(WorkflowUtil::GetTrace());
    EXPECT_EQ(1u, hook.CreationCount());
    second.reset();
  }));
}

// Init(A), Init(B), Init(A): the first client registered once, and its callbacks reach whichever
// follower is current when they run, so tracing follows A again with the latest service.
TEST(WorkflowTarkdbTest, FollowingAClientAgainAfterAnotherFollowsItsSettings) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "svc");
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.configure_requests().size() == 1; }));
    boost::shared_ptr<kova::tarkdb::TarkDbClient> second = daemon.MakeClient();
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.monitor_calls().size() == 2; }));
    WorkflowUtil::Init(second, "svc2");
    ASSERT_TRUE(WaitUntil([&] { return daemon.server.configure_requests().size() == 2; }));
    WorkflowUtil::Init(daemon.client, "svc3");
    EXPECT_EQ(0u, logs.capture.CountText("TarkDbClient already has a callback registered formodule_id: 209999"));

    // The second client's call ends, so the first one's is the latest open call of VDb 1.
    ASSERT_TRUE(daemon.server.EndMonitor(1, 0));
    daemon.Send(Settings(true));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    ASSERT_EQ(1u, hook.CreationCount());
    EXPECT_EQ("svc3", hook.Creations()[0].service);
    // The second client, no longer followed, delivers to nobody.
    second.reset();
  }));
}

TEST(WorkflowTarkdbTest, SpanContextOfTheDatabase) {
  SpanContextMsg msg;
  msg.set_trace_id_low(5);
  msg.set_trace_id_high(6);
  msg.set_span_id(7);
  msg.set_parent_span_id(8);
  for (const auto& item : std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"a", "3"}}) {
    auto* pair = msg.add_baggage();
    pair->set_key(item.first);
    pair->set_value(item.second);
  }
  TraceInfo info = WorkflowUtil::GetTraceInfoFromString(msg);
  EXPECT_EQ(5u, info.trace_id_low);
  EXPECT_EQ(6u, info.trace_id_high);
  EXPECT_EQ(7u, info.span_id);
  EXPECT_EQ(8u, info.parent_span_id);
  EXPECT_EQ(1, info.flags);
  EXPECT_EQ("3", info.baggage.at("a"));
  EXPECT_EQ("2", info.baggage.at("b"));
  msg.set_flags(0x100);  // only the low byte counts
  EXPECT_EQ(0, WorkflowUtil::GetTraceInfoFromString(msg).flags);
}

// The whole road: LOCAL settings streamed by the database make a tracer whose spans reach the
// local span sink; removing the settings stops them.
TEST(WorkflowTarkdbTest, LocalSettingsFromTheDatabaseExportTheDaemonsSpans) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(kova::testing::InPrivateNetwork([] {
    kova::testing::SpanSink sink;
    Logs logs;
    Daemon daemon;
    WorkflowUtil::Init(daemon.client, "followed-service");
    ASSERT_TRUE(WaitUntil([&] { return !daemon.server.configure_requests().empty(); }));

    daemon.Send(Settings(true));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() != nullptr; }));
    { WorkflowUtil root("followed.op", true); }
    // Removing the settings releases the tracer, which exports what it queued.
    daemon.Send(GlobalConfigMsg());
    ASSERT_TRUE(logs.Wait("Received empty trace msg from TarkDB and delete tracer"));
    ASSERT_TRUE(WaitUntil([] { return WorkflowUtil::GetTrace() == nullptr; }));
    ASSERT_TRUE(sink.WaitForSpans(1)) << sink.Output();
    { WorkflowUtil after("after.op", true); }

    const auto spans = sink.Spans();
    ASSERT_EQ(1u, spans.size()) << sink.Output();
    EXPECT_EQ("followed.op", spans[0].get<std::string>("operationName"));
    for (const auto& record : sink.Records())
      EXPECT_EQ("followed-service", record.get<std::string>("batch.process.serviceName"));
  }));
}

}  // namespace
}  // namespace wft
}  // namespace kova

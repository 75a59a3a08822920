// The metrics collector: its endpoint, its exporter table, the report filter, bad bytes on a
// Report call and its destruction under a streaming publisher. Each test runs in a child inside
// private network and UTS namespaces, so the default port 4554 is free.
#include "runtime/metrics_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "metrics/log.h"
#include "ostrim/kova/daemon.pb.h"
#include "ostrim/kova/metrics.kova.pb.h"
#include "rpc/call_api.h"
#include "rpc/log.h"
#include "rpc/rpc_call.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/metrics_collector_test_exporters.h"
#include "runtime/tests/rpc_publisher_test_support.h"
#include "testing/log_capture.h"
#include "testing/metrics/line_sink.h"
#include "testing/temp_dir_core.h"
#include "testing/network_namespace.h"
#include "testing/outside_program.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/wait_until.h"

namespace kova {
namespace metrics {
namespace {

using ::ostrim::kova::metrics::MetricsReportMsg;
using boost::property_tree::ptree;

// Every report each test exporter saw, as "<exporter name>:<report's source tag>", in order.
struct ExportLog {
  // Guards both vectors, because a collector may call Process on a provider thread while the test
  // body polls Entries().
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::string> created;

  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
  }
  // Hands out a copy, so a caller can compare it or take its size after the lock is released.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

// Points at the log_ of the running fixture between SetUp and TearDown. TestExporter::Process and
// the "test" factory dereference it without a check, so it must be set before a collector with a
// "test" entry is built.
ExportLog* export_log = nullptr;

// Stands in for a real exporter by recording one entry per Process call, which makes both the
// delivery and its order visible to the test.
class TestExporter : public MetricsExporter {
 public:
  explicit TestExporter(std::string name) : name_(std::move(name)) {}
  void Process(const MetricsReportMsg& report) override {
    export_log->Add(name_ + ":" + testing::TagValue(report, "source"));
  }

 protected:
  // The base class demands this override. Process above does not use it, so the null buffer has no
  // effect on what is recorded.
  boost::intrusive_ptr<kova::SharedBuffer> serialize(const MetricsReportMsg&) override { return nullptr; }

 private:
  std::string name_;
};

// "test": options "name" (text form), "valid" ("no": invalid), "throw" (the factory throws it).
void RegisterTestEntry() {
  TestExporterEntry entry;
  // Fills in the text form before giving the verdict, so a rejected entry can still be quoted in a
  // log line. With name "bad" and valid "no" it sets "{name:bad}" and returns false.
  entry.check = [](const ptree& options, std::string& text) {
    text = "{name:" + options.get<std::string>("name", "") + "}";
    return options.get<std::string>("valid", "yes") != "no";
  };
  entry.create = [](const ptree& options, AsioKovaProvider&, MetricKey& key, const tags& tags) {
    // Throws before anything is added to `created`, so an entry with "throw" leaves no trace
    // there.
    if (boost::optional<std::string> what = options.get_optional<std::string>("throw")) throw std::runtime_error(*what);
    // The statistics record of a real exporter, to show the key and tags it is given.
    MetricsExporterStats stats(key, tags);
    const std::string name = options.get<std::string>("name", "");
    std::lock_guard<std::mutex> lock(export_log->mutex);
    // Joins name and tags as "second@type=test", so one string shows which entry was built and
    // which tags the factory was given.
    export_log->created.push_back(name + "@" + tags.to_string());
    return boost::shared_ptr<MetricsExporter>(new TestExporter(name));
  };
  // The name is also the configuration key: entries under "exporters.test" reach these two
  // functions.
  RegisterTestExporter("test", entry);
}

// A started provider of its own, stopped and joined at the end.
class RunningProvider {
 public:
  // Starts in its constructor and stops in its destructor. Tests declare it ahead of the collector
  // that uses it, so the collector is destroyed first, while the provider still runs.
  explicit RunningProvider(const ptree& config = ptree())
      : provider_(testing::ProviderOptions(false, false), config, "collector-test") {
    provider_.RunAsync(1);
  }
  ~RunningProvider() { provider_.StopAndWait(true); }
  AsioKovaProvider& operator*() { return provider_; }
  AsioKovaProvider* operator->() { return &provider_; }

 private:
  AsioKovaProvider provider_;
};

// Makes one blocking connection attempt and reports a failure through the error code instead of an
// exception. The socket closes on return, so the function can be polled until the server comes or
// goes.
bool CanConnect(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

// The report a publisher would send, tagged with `source`.
MetricsReportMsg Report(const std::string& source, bool root = true, bool tags = true) {
  // With the defaults the report passes the collector's filter. Turning off `root` or `tags`
  // leaves that part out, which gives the two kinds of report the collector ignores. Without tags
  // `source` is not stored anywhere and just labels the call for the reader.
  MetricsReportMsg report;
  if (root) report.mutable_root()->set_name("/");
  if (tags) {
    auto* tag = report.add_tags();
    tag->set_key("source");
    tag->set_value(source);
  }
  return report;
}

class NullObserver : public rpc::CallObserver<::ostrim::kova::VoidMsg> {
 public:
  void Next(const ::ostrim::kova::VoidMsg&) override {}
  void CallStatus(const rpc::Status& status) override { code = status.code; }
  // Stays NOT_SET until CallStatus arrives, which lets a test tell an open call from an ended one.
  // It is atomic because the callback may run on another thread than the check.
  std::atomic<int> code{rpc::Status::NOT_SET};
};

// A stub of the collector service over `stack`, made through `endpoint`.
boost::optional<::ostrim::kova::metrics::MetricsCollector::Stub> MakeStub(testing::ProviderStack& stack,
                                                                         const std::string& endpoint) {
  // Turns the asynchronous stub creation into a blocking call: the callback stores its result
  // under the mutex, and the wait below polls `done`. The flag is separate from `result` because
  // creation can finish with an empty optional, which callers catch with ASSERT_TRUE(stub).
  std::mutex mutex;
  bool done = false;
  boost::optional<::ostrim::kova::metrics::MetricsCollector::Stub> result;
  stack.provider->stub_factory().CreateStub<::ostrim::kova::metrics::MetricsCollector::Stub>(
      "collector-test", endpoint, rpc::ClientContext(), kova::RetryPolicy(), 10000, rpc::RpcChannelOptions(),
      [&](const boost::optional<::ostrim::kova::metrics::MetricsCollector::Stub>& stub, rpc::StubCreationStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        result = stub;
        done = true;
      });
  testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  });
  std::lock_guard<std::mutex> lock(mutex);
  return result;
}

class MetricsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_NETWORK_NAMESPACE();
    // Has to happen before the test body builds a collector, since the factory writes to this log
    // as it creates exporters.
    export_log = &log_;
    RegisterTestEntry();
  }
  void TearDown() override {
    // The entry goes before the pointer is cleared, so the registered factory cannot be reached
    // while the log is null.
    UnregisterTestExporter("test");
    export_log = nullptr;
  }
  // Google Test makes a new fixture for each test, so entries of one test do not show up in the
  // counts of another.
  ExportLog log_;
};

// Goes through the endpoint settings in turn: the default, none, and a given TCP or unix address.
// It ends by checking that no TCP listener is left although the provider still runs.
TEST_F(MetricsCollectorTest, Endpoints) {
  auto body = [] {
    // Lets the detailed messages through to the capture. This matters for the zero counts too,
    // which would pass for the wrong reason if the messages were filtered out.
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    RunningProvider provider;
    {
      // Must exist before the collector, because the start message is logged while the collector
      // is being built.
      testing::LogCapture log;
      MetricsCollector collector(*provider, ptree());
      EXPECT_TRUE(log.FindText("MetricsCollector: starting server on tcp://127.0.0.1:4554").has_value());
      EXPECT_TRUE(testing::WaitUntil([] { return CanConnect(4554); }));
    }
    // The inner scope has ended and destroyed the collector. Closing the port may take a moment,
    // hence the polling.
    EXPECT_TRUE(testing::WaitUntil([] { return !CanConnect(4554); })) << "the server stops listening with the collector";
    {
      testing::LogCapture log;
      ptree config;
      config.put("endpoint", "");
      MetricsCollector collector(*provider, config);
      EXPECT_EQ(1u, log.CountText("MetricsCollector: no endpoint set, won't start server"));
      EXPECT_EQ(1u, log.CountText("MetricsCollector: not starting server - no endpoint set"));
      // "not starting server" does not match here, because the searched text has "starting"
      // directly after the prefix.
      EXPECT_EQ(0u, log.CountText("MetricsCollector: starting server"));
      EXPECT_FALSE(CanConnect(4554));
    }
    testing::TempDir dir;
    // Each round builds its own collector and lets it go at the end. That is needed because one
    // provider refuses a second collector while the first is alive, as SecondCollectorIsRefused
    // shows.
    for (const std::string& endpoint : {std::string("tcp://127.0.0.1:4600"), "unix://" + dir.File("c.sock")}) {
      SCOPED_TRACE(endpoint);
      ptree config;
      config.put("endpoint", endpoint);
      // The dotted path creates nested nodes: "exporters", then "test", which picks the exporter
      // type, then its "name" option.
      config.put("exporters.test.name", "only");
      MetricsCollector collector(*provider, config);
      testing::ProviderStack client;
      auto stub = MakeStub(client, endpoint);
      ASSERT_TRUE(stub);
      // Passed to the call by address, so it is declared before the call and outlives it.
      NullObserver observer;
      auto call = stub->Report(&observer);
      ASSERT_TRUE(call);
      call->writer()->Next(Report(endpoint));
      EXPECT_TRUE(testing::WaitUntil([&] { return export_log->Entries().size() == 1; }));
      EXPECT_EQ("only:" + endpoint, export_log->Entries().back());
      // The log is shared by both rounds, so it is emptied here for the next round's wait for a
      // size of 1.
      export_log->entries.clear();
      // Ends the call, shuts the client down and drains its callbacks while `observer` is still
      // alive. `client` is declared before `observer` and so destroyed after it, which is why its
      // destructor would be too late for this.
      call->Cancel();
      client.provider->Shutdown();
      client.DrainInternal();
      client.DrainUser();
    }
    // The program is started inside the private network namespace and lists the TCP listeners
    // there, so a LISTEN line would belong to a server from this test. The unix socket is outside
    // the "-t" selection.
    testing::OutsideProgram listing({"ss", "-ltnH"});
    ASSERT_TRUE(listing.WaitForExit());
    EXPECT_EQ(std::string::npos, listing.Output().find("LISTEN")) << listing.Output();
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

// Puts several kinds of broken entry next to one good entry. The constructor has to log and skip
// each broken one and still create the exporter for the good one.
TEST_F(MetricsCollectorTest, ExporterTable) {
  auto body = [] {
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    RunningProvider provider;
    {
      testing::LogCapture log;
      ptree config;
      config.put("endpoint", "");
      // Gives the text exporter a "path" but no "output" node, so reading its configuration fails.
      config.add("exporters.text.path", "/tmp/x");
      config.add("exporters.nonsense", "");
      config.add("exporters.test.throw", "boom");
      // add_child appends another "test" node beside the existing one, so the entries stay
      // separate. A put on the path "exporters.test.name" would change the first entry, the one
      // that throws.
      config.add_child("exporters.test", ptree()).put("name", "second");
      config.add_child("exporters.test", ptree()).put("valid", "no");
      // A lookup by path would find the first "test" entry. back() reaches the entry added last,
      // the one with valid "no", and gives it the name that the message below quotes.
      config.get_child("exporters").back().second.put("name", "bad");
      MetricsCollector collector(*provider, config);
      EXPECT_TRUE(log.FindText("MetricsCollector: failed to configuration for 'text': ").has_value());
      EXPECT_EQ(1u, log.CountText("MetricsCollector: unsupported exporter 'nonsense' in configuration"));
      EXPECT_EQ(1u, log.CountText("MetricsCollector: failed to configuration for 'test': boom"));
      EXPECT_EQ(1u, log.CountText("MetricsCollector: skipping test exporter - invalid configuration: {name:bad}"));
      // One entry survived, so the collector must not claim to have none.
      EXPECT_EQ(0u, log.CountText("MetricsCollector: no exporters configured"));
      auto warning = log.FindText("MetricsCollector: unsupported exporter");
      ASSERT_TRUE(warning.has_value());
      EXPECT_EQ(log_level::kWarning, warning->level);
      EXPECT_EQ("kova-metrics", warning->component);
      // "boom" threw before it was recorded, and "bad" was rejected by its check, so neither
      // appears beside "second".
      EXPECT_EQ((std::vector<std::string>{"second@type=test"}), export_log->created);
    }
    {
      // A new capture starts the counts again for a collector without any exporters.
      testing::LogCapture log;
      ptree config;
      config.put("endpoint", "");
      MetricsCollector collector(*provider, config);
      EXPECT_EQ(1u, log.CountText("MetricsCollector: no exporters configured"));
      EXPECT_EQ(1u, log.CountText("MetricsCollector: created"));
    }
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

TEST_F(MetricsCollectorTest, FilterAndOrderOfExporters) {
  auto body = [] {
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    testing::LogCapture log;
    RunningProvider provider;
    ptree config;
    // The order of these two entries is the order in which each report is handed to the exporters.
    config.add_child("exporters.test", ptree()).put("name", "first");
    config.add_child("exporters.test", ptree()).put("name", "second");
    MetricsCollector collector(*provider, config);
    testing::ProviderStack client;
    auto stub = MakeStub(client, METRICS_COLLECTOR_ENDPOINT);
    ASSERT_TRUE(stub);
    NullObserver observer;
    auto call = stub->Report(&observer);
    ASSERT_TRUE(call);
    // The two incomplete reports go first on the same call. Reports of one call are handled in
    // order, so both warnings have been logged by the time the entries for "a" and "b" are
    // complete.
    call->writer()->Next(Report("no-root", false, true));
    call->writer()->Next(Report("no-tags", true, false));
    call->writer()->Next(Report("a"));
    call->writer()->Next(Report("b"));
    // Two accepted reports times two exporters give four entries.
    EXPECT_TRUE(testing::WaitUntil([&] { return export_log->Entries().size() == 4; }));
    // Both exporters get "a" before either gets "b".
    EXPECT_EQ((std::vector<std::string>{"first:a", "second:a", "first:b", "second:b"}), export_log->Entries());
    EXPECT_EQ(1u, log.CountText("MetricsCollector: ignoring report with missing root key"));
    EXPECT_EQ(1u, log.CountText("MetricsCollector: ignoring report with missing tags"));
    call->Cancel();
    client.provider->Shutdown();
    client.DrainInternal();
    client.DrainUser();
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

// A consumer that only keeps the final status.
class StatusConsumer : public rpc::MessageConsumer {
 public:
  // Each step answers SUCCESS so that the consumer does not end the call itself. A code other than
  // NOT_SET must then come from CallStatus.
  rpc::Status Prepare(const rpc::BaseContext&) override { return rpc::Status(rpc::Status::SUCCESS); }
  rpc::Status Next(const cbyte_array_view&) override { return rpc::Status(rpc::Status::SUCCESS); }
  rpc::Status RemoteStatus(const rpc::Status&) override { return rpc::Status(rpc::Status::SUCCESS); }
  rpc::Status CallStatus(const rpc::Status& status) override {
    code = status.code;
    return rpc::Status(rpc::Status::SUCCESS);
  }
  std::atomic<int> code{rpc::Status::NOT_SET};
};

// Runs two calls over one stub: a good one that stays open, and one that sends bytes the server
// cannot parse. The good call has to deliver both before and after the bad one fails.
TEST_F(MetricsCollectorTest, BytesThatAreNoReportEndOnlyTheirCall) {
  auto body = [] {
    testing::ScopedLogLevel rpc_level(rpc::library_log_level, log_level::kTrace);
    testing::LogCapture log;
    RunningProvider provider;
    ptree config;
    config.add("exporters.test.name", "only");
    MetricsCollector collector(*provider, config);
    testing::ProviderStack client;
    auto stub = MakeStub(client, METRICS_COLLECTOR_ENDPOINT);
    ASSERT_TRUE(stub);
    NullObserver good_observer;
    auto good = stub->Report(&good_observer);
    good->writer()->Next(Report("before"));
    // Makes sure the good call is established and delivering before the bad bytes go out, so that
    // a later failure of it would be noticed.
    ASSERT_TRUE(testing::WaitUntil([&] { return export_log->Entries().size() == 1; }));

    // Field 1 (root) holding a key whose name tag ends before its varint: not a report.
    ::ostrim::kova::daemon::EchoMsg bad_bytes;
    // 0x08 is the protobuf tag of field 1 with the varint wire type. The nested message ends right
    // after it, so the parser finds no number to read and fails.
    bad_bytes.set_text(std::string("\x08", 1));
    auto consumer = boost::make_shared<StatusConsumer>();
    // Works below the generated stub, on its channel, so that an EchoMsg can be sent to the Report
    // method in place of a MetricsReportMsg.
    boost::intrusive_ptr<rpc::RpcCall> bad = stub->channel()->NewCall(::ostrim::kova::metrics::MetricsCollector::method_Report());
    ASSERT_TRUE(bad);
    bad->Start(rpc::ClientContext(), consumer);
    bad->Send(&bad_bytes);
    EXPECT_TRUE(testing::WaitUntil([&] { return consumer->code.load() != rpc::Status::NOT_SET; }));
    EXPECT_EQ(rpc::Status::DATA_LOSS, consumer->code.load());
    // Waited for separately, because nothing here orders the log line against the arrival of the
    // status at the client.
    EXPECT_TRUE(testing::WaitUntil([&] { return log.FindTag("errorCode:RPC400").has_value(); }));

    good->writer()->Next(Report("after"));
    EXPECT_TRUE(testing::WaitUntil([&] { return export_log->Entries().size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"only:before", "only:after"}), export_log->Entries());
    EXPECT_EQ(rpc::Status::NOT_SET, good_observer.code.load()) << "the other call goes on";
    good->Cancel();
    client.provider->Shutdown();
    client.DrainInternal();
    client.DrainUser();
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

TEST_F(MetricsCollectorTest, SecondCollectorIsRefused) {
  auto body = [] {
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    testing::ScopedLogLevel rpc_level(rpc::library_log_level, log_level::kTrace);
    testing::LogCapture log;
    RunningProvider provider;
    ptree first_config;
    first_config.add("exporters.test.name", "first");
    // Uses the default endpoint, which the client below connects to.
    MetricsCollector first(*provider, first_config);
    {
      ptree second_config;
      // A different port keeps the address from being the cause of the refusal. What collides is
      // the service both collectors register with the same provider.
      second_config.put("endpoint", "tcp://127.0.0.1:4601");
      second_config.add("exporters.test.name", "second");
      MetricsCollector second(*provider, second_config);
      // Checked without a wait, so the refusal has to be logged by the time the constructor
      // returns.
      EXPECT_TRUE(log.FindTag("errorCode:RPC500").has_value());
    }
    // The second one's destruction leaves the first one's service in place.
    testing::ProviderStack client;
    auto stub = MakeStub(client, METRICS_COLLECTOR_ENDPOINT);
    ASSERT_TRUE(stub);
    NullObserver observer;
    auto call = stub->Report(&observer);
    call->writer()->Next(Report("x"));
    EXPECT_TRUE(testing::WaitUntil([&] { return !export_log->Entries().empty(); }));
    // Had the second collector taken over the service, the entry would begin with "second:".
    EXPECT_EQ("first:x", export_log->Entries().front());
    call->Cancel();
    client.provider->Shutdown();
    client.DrainInternal();
    client.DrainUser();
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

// An endpoint already in use: the net layer logs its listen error and raises SIGTERM, which a
// daemon's provider takes as its stop; the collector is built and keeps its exporters.
TEST_F(MetricsCollectorTest, BusyEndpoint) {
  auto body = [] {
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    testing::LogCapture log;
    boost::asio::io_context io;
    // The constructor already binds and listens, so the port is taken although `io` is never run.
    // The acceptor lives until the end of the body.
    boost::asio::ip::tcp::acceptor taken(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4554));
    // Set up by hand because RunningProvider passes false as the first option, while this test
    // needs a provider that takes the raised SIGTERM as its stop.
    AsioKovaProvider provider(testing::ProviderOptions(true, false), ptree(), "busy-endpoint");
    provider.RunAsync(1);
    ptree config;
    config.add("exporters.test.name", "busy");
    {
      // The inner scope destroys the collector before the provider is stopped.
      MetricsCollector busy(provider, config);
      EXPECT_TRUE(log.FindTag("errorCode:NET30").has_value());
      EXPECT_EQ((std::vector<std::string>{"busy@type=test"}), export_log->created);
      EXPECT_EQ(0u, log.CountText("MetricsCollector: no exporters configured"));
    }
    provider.StopAndWait(true);
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

// The built-in exporters: invalid entries are skipped with their warnings, and a report of a
// publisher in another process reaches the text file, the record file and the line sink.
TEST_F(MetricsCollectorTest, BuiltInExportersReceiveAPublishersReports) {
  auto body = [] {
    RunningProvider provider;
    testing::TempDir dir;
    testing::LineSink sink;
    testing::LogCapture log;
    ptree config;
    // Adds a new entry on each call and returns a reference to the node inside `config`, so the
    // caller can set further options on it. Both text entries use the same directory, since its
    // name comes from the key.
    auto file_entry = [&](const std::string& key, const std::string& name) -> ptree& {
      ptree& entry = config.add_child("exporters." + key, ptree());
      entry.put("output.store.path", dir.File(key));
      entry.put("output.store.min_free_space", "0");
      entry.put("output.file.filename", name);
      return entry;
    };
    file_entry("text", "t.txt");
    file_entry("proto", "r.bin");
    config.add_child("exporters.gulvane", ptree()).put("endpoint", sink.endpoint());
    // Has no "output" node, which leads to the "No such node (output)" message below.
    config.add_child("exporters.text", ptree()).put("max_report_queue_size", "9");
    // Complete apart from its queue size of 1, which the text exporter's check turns down.
    file_entry("text", "q.txt").put("max_report_queue_size", "1");
    config.add_child("exporters.gulvane", ptree()).put("endpoint", "");
    // Held by pointer so that it can be destroyed in the middle of the test, before the files are
    // read.
    std::unique_ptr<MetricsCollector> collector(new MetricsCollector(*provider, config));
    EXPECT_TRUE(log.FindText("MetricsCollector: failed to configuration for 'text': No such node (output)").has_value());
    EXPECT_TRUE(log.FindText("MetricsCollector: skipping text exporter - invalid configuration: { file: ").has_value());
    EXPECT_TRUE(log.FindText(", max_report_queue_size: 1 }").has_value());
    EXPECT_TRUE(log.FindText("MetricsCollector: skipping gulvane exporter - invalid configuration: { endpoint:'', ").has_value());
    testing::OutsideProgram publisher({KOVA_METRICS_PUBLISHER, METRICS_COLLECTOR_ENDPOINT});
    ASSERT_TRUE(publisher.WaitForOutput("started")) << publisher.Output();
    // The space after 42 keeps a longer number such as 421 from matching. The longer limit leaves
    // the other process time to connect and send a report.
    ASSERT_TRUE(testing::WaitUntil([&] { return sink.Received().find("program.level.value_last 42 ") != std::string::npos; },
                                   std::chrono::seconds(30)))
        << sink.Received();
    EXPECT_NE(std::string::npos, sink.Received().find(" role=\"publisher-program\""));
    // The files are written from callbacks posted to the user dispatcher after the report.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return boost::filesystem::exists(dir.File("text")) && boost::filesystem::exists(dir.File("proto"));
    }));
    // Has to come before the reading below, or data still held by the exporters could be missing
    // from the files.
    collector.reset();  // finishes the files
    publisher.Stop();
    std::string text;
    // Joins whatever files the directory holds instead of opening "t.txt", so the check does not
    // depend on the final file names.
    for (const auto& entry : boost::filesystem::directory_iterator(dir.File("text"))) {
      std::ifstream in(entry.path().string());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(std::string::npos, text.find("/kova/program/level v~last: 42")) << text;
    size_t records = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.File("proto"))) {
      records += boost::filesystem::file_size(entry.path());
    }
    EXPECT_GT(records, 16u);
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body));
}

// A daemon of another process keeps streaming while the collector goes.
TEST_F(MetricsCollectorTest, DestroyedUnderAStreamingPublisher) {
  auto body = [] {
        RunningProvider provider;
        ptree config;
        config.add("exporters.test.name", "only");
        std::unique_ptr<MetricsCollector> collector(new MetricsCollector(*provider, config));
        // The test follows the publisher through its printed log lines, which is why a log level
        // is passed to it.
        testing::OutsideProgram publisher({KOVA_METRICS_PUBLISHER, "--log-level", "5", METRICS_COLLECTOR_ENDPOINT});
        ASSERT_TRUE(publisher.WaitForOutput("started")) << publisher.Output();
        // Waits for two reports, so the call is known to be streaming when the collector is
        // destroyed.
        ASSERT_TRUE(testing::WaitUntil([&] { return export_log->Entries().size() >= 2; }, std::chrono::seconds(30)))
            << publisher.Output();
        collector.reset();
        // Taken after the destructor has returned. An exporter call arriving later would raise the
        // size and fail the comparison at the end.
        const size_t delivered = export_log->Entries().size();
        // The open call ends with UNAVAILABLE at its next report and restarts after the call
        // back-off; the new call meets a registry without the service.
        EXPECT_TRUE(publisher.WaitForOutput("Metrics: RpcPublisher - CallStatus UNAVAILABLE", std::chrono::seconds(10)))
            << publisher.Output();
        EXPECT_TRUE(publisher.WaitForOutput("Metrics: RpcPublisher - StartCall requested", std::chrono::seconds(15)))
            << publisher.Output();
        const std::string output = publisher.Output();
        // The search below starts at this position, so the UNAVAILABLE status printed before it is
        // not mistaken for the status of the restarted call.
        const size_t restart = output.find("Metrics: RpcPublisher - StartCall requested");
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
              return publisher.Output().find("Metrics: RpcPublisher - CallStatus", restart) != std::string::npos;
            },
            std::chrono::seconds(15)))
            << publisher.Output();
        EXPECT_EQ(delivered, export_log->Entries().size()) << "nothing reaches a destroyed collector";
        // The publisher has to survive both the lost call and the refused new one.
        EXPECT_TRUE(publisher.Running());
  };
  EXPECT_TRUE(testing::InPrivateNetwork(body, 180));
}

}  // namespace
}  // namespace metrics
}  // namespace kova

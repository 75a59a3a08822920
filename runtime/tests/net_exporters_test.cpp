// The network exporter and its line-protocol serializer: the line format, delivery to loopback
// receivers (the in-process sink and socat), write failures, the reconnect back-off on the
// manual timer factory, the bounded queue and the Inactive end of a limited retry policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/log.h"
#include "metrics/serializer.h"
#include "net/net_provider.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/gulvane_exporter.h"
#include "testing/common/held_callback_timers.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/metrics/line_sink.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace metrics {
namespace {

using ::ostrim::kova::metrics::MetricKeyMsg;
using ::ostrim::kova::metrics::MetricsReportMsg;
using ::ostrim::kova::metrics::MetricTagMsg;
using ::ostrim::kova::metrics::MetricValueMsg;

// Appends without looking for an existing key, so two calls with the same key give two tags.
void AddTag(google::protobuf::RepeatedPtrField<MetricTagMsg>* tags, const std::string& key, const std::string& value) {
  MetricTagMsg* tag = tags->Add();
  tag->set_key(key);
  tag->set_value(value);
}

// Returns the new child, so nested calls build a path: AddKey(AddKey(root, "a"), "b") stands for
// a.b. The parent message owns the child, and the pointer stays valid while more siblings are
// added.
MetricKeyMsg* AddKey(MetricKeyMsg* parent, const std::string& name) {
  MetricKeyMsg* key = parent->add_subkeys();
  key->set_name(name);
  return key;
}

// Serializes to a single line. Report(49, 73.5) gives n.value_last 73.5 49 app="daemon.x", with
// the slash in the tag value rewritten to a dot.
MetricsReportMsg Report(uint64_t timestamp, double last) {
  MetricsReportMsg report;
  report.mutable_root()->set_name("/");
  AddTag(report.mutable_tags(), "app", "daemon/x");
  MetricKeyMsg* key = AddKey(report.mutable_root(), "n");
  key->mutable_value()->set_timestamp(timestamp);
  key->mutable_value()->set_value_last(last);
  return report;
}

// Treats a null buffer as empty text, so a report that yields no buffer can be compared like the
// others.
std::string Text(const boost::intrusive_ptr<kova::SharedBuffer>& buffer) {
  return buffer ? std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size()) : std::string();
}

template <class T>
MetricData Live(const boost::intrusive_ptr<MetricKey>& key) {
  // Opens a second handle on a metric of the exporter to read its current value. Key path and tags
  // have to match those the exporter was made with, or the handle would refer to another metric.
  Metric<T> handle(key, tags("type", "gulvane"));
  BasicSerializer serializer;
  handle.value()->serialize(serializer, true);
  return serializer.data();
}

class NetExportersTest : public testing::TempDirTest {
 protected:
  // Gives the network layer real timers and keeps the manual ones for the exporter. Connections
  // then run in real time, while the reconnect back-off moves just when a test calls Advance.
  NetExportersTest()
      : internal_(loop_.io()),
        net_timers_(loop_.io()),
        net_(net::make_NetProvider(internal_, net_timers_)),
        root_(new MetricKey("/")),
        key_(root_->key("kova/metrics/exporter")) {}
  // The exporter goes first because it uses net_, manual_ and key_. The network layer is then shut
  // down on the loop thread, and Drain lets posted work finish before the members are destroyed.
  ~NetExportersTest() override {
    exporter_.reset();
    loop_.Run([this] { net_->Shutdown(); });
    loop_.Drain();
  }

  // The default queue of 5 is what the discard tests below count on.
  boost::shared_ptr<GulvaneExporter> Make(const std::string& endpoint, size_t queue = 5) {
    AsyncNetExporter::Options options;
    options.endpoint = net::Endpoint(endpoint);
    options.max_report_queue_size = queue;
    return Make(options);
  }
  boost::shared_ptr<GulvaneExporter> Make(const AsyncNetExporter::Options& options) {
    // The fixture keeps its own reference beside the one it returns. A test that wants the
    // exporter destroyed has to drop both.
    exporter_ = boost::make_shared<GulvaneExporter>(options, manual_, *net_, *key_, tags("type", "gulvane"));
    return exporter_;
  }
  void Advance(std::chrono::nanoseconds by) {
    // Runs the due timer handlers on the loop thread, where the network callbacks run too, and not
    // on the test's thread.
    loop_.Run([this, by] { manual_.Advance(by); });
  }
  bool WaitState(AsyncNetExporter::State state) {
    return testing::WaitUntil([&] { return exporter_->state() == state; });
  }
  // The delays of the reconnect timers armed so far, in seconds.
  std::vector<long> Delays() const {
    std::vector<long> delays;
    // Schedules() keeps timers that have already fired, so back() is the newest delay and the size
    // grows with each timer armed. Delays are cut to whole seconds.
    for (const auto& record : manual_.Schedules()) {
      delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(record.delay).count());
    }
    return delays;
  }
  // Dereferences value_last directly, so it may be called just after the exporter has recorded a
  // value for this metric.
  uint64_t ConnectErrors() { return *Live<UnitCounterT<uint64_t>>(key_->key("connection/connect/errors")).value_last; }

  testing::LoopThread loop_;
  AsioDispatcher internal_;
  AsioTimerFactory net_timers_;
  testing::ManualTimerFactory manual_;
  // Declared after the dispatcher and timers it is built from, because members are initialized in
  // declaration order. exporter_ comes last for the same reason.
  std::shared_ptr<net::NetProvider> net_;
  boost::intrusive_ptr<MetricKey> root_;
  boost::intrusive_ptr<MetricKey> key_;
  boost::shared_ptr<GulvaneExporter> exporter_;
};

TEST_F(NetExportersTest, LinesOfATableOfReports) {
  // One row: a function that fills in the report, the exact text expected, and how many metrics
  // count as dropped and processed.
  struct Case {
    const char* what;
    std::function<void(MetricsReportMsg&)> build;
    std::string lines;
    uint64_t dropped;
    uint64_t processed;
  };
  const std::vector<Case> cases = {
      {"two aggregates, report tags with app rewritten",
       [](MetricsReportMsg& r) {
         // The slash in an "app" value becomes a dot. Other tag values keep theirs, as "i/j" in
         // the next case shows.
         AddTag(r.mutable_tags(), "app", "daemon/x");
         AddTag(r.mutable_tags(), "source", "h1");
         MetricKeyMsg* key = AddKey(AddKey(AddKey(r.mutable_root(), "kova"), "rpc"), "connection");
         key->mutable_value()->set_timestamp(900);
         key->mutable_value()->set_value_last(5);
         // A second aggregate on the same value gives a second line but still counts as one
         // processed metric.
         key->mutable_value()->set_value_num(2);
       },
       "kova.rpc.connection.value_last 5 900 app=\"daemon.x\" source=\"h1\"\n"
       "kova.rpc.connection.value_num 2 900 app=\"daemon.x\" source=\"h1\"\n",
       0, 1},
      {"names rewritten, tag keys rewritten, empty values left out, instance tags last",
       [](MetricsReportMsg& r) {
         AddTag(r.mutable_tags(), "my key", "v");
         AddTag(r.mutable_tags(), "empty", "");
         // Space and slash inside a name both turn into underscores, so "a b/c" becomes a_b_c. The
         // special names "#" and "~" come out as "num" and "event".
         MetricKeyMsg* num = AddKey(AddKey(r.mutable_root(), "a b/c"), "#");
         num->mutable_value()->set_timestamp(1);
         // Numbers keep six significant digits, so 1234567 is written as 1.23457e+06.
         num->mutable_value()->set_value_num(1234567);
         AddTag(num->mutable_value()->mutable_tags(), "k", "i/j");
         MetricKeyMsg* event = AddKey(r.mutable_root(), "~");
         event->mutable_value()->set_timestamp(2);
         event->mutable_value()->set_sample_p99(0.5);
       },
       "a_b_c.num.value_num 1.23457e+06 1 my_key=\"v\" k=\"i/j\"\nevent.sample_p99 0.5 2 my_key=\"v\"\n", 0, 2},
      {"quotes and backslashes escaped, control bytes blanked",
       [](MetricsReportMsg& r) {
         // The quote and the backslash each gain a backslash. CR, LF and DEL each become one
         // space, which gives two spaces after c and one after d, so a tag value cannot break the
         // line.
         AddTag(r.mutable_tags(), "q", "a\"b\\c\r\nd\x7f");
         MetricKeyMsg* key = AddKey(r.mutable_root(), "k");
         key->mutable_value()->set_timestamp(3);
         key->mutable_value()->set_value_last(1);
       },
       "k.value_last 1 3 q=\"a\\\"b\\\\c  d \"\n", 0, 1},
      {"no timestamp: no line, subkeys walked; timestamp without aggregates: processed",
       [](MetricsReportMsg& r) {
         MetricKeyMsg* a = AddKey(r.mutable_root(), "a");
         // This key has no timestamp, so it counts as dropped, yet its children are still visited.
         a->mutable_value()->set_value_last(1);
         MetricKeyMsg* b = AddKey(a, "b");
         b->mutable_value()->set_timestamp(4);
         b->mutable_value()->set_sample_min(7);
         AddKey(a, "c")->mutable_value()->set_timestamp(5);
         // The nameless key is the second drop despite its timestamp. Together with `a` that makes
         // two, while `b` and `c` are the two processed.
         AddKey(a, "")->mutable_value()->set_timestamp(6);
       },
       "a.b.sample_min 7 4\n", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate metric tree for each case starts the dropped and processed counters from zero.
    boost::intrusive_ptr<MetricKey> root(new MetricKey("/"));
    boost::intrusive_ptr<MetricKey> key = root->key("e");
    // No endpoint is set and Connect is not called, because these cases need just the serializer.
    AsyncNetExporter::Options options;
    auto exporter = boost::make_shared<GulvaneExporter>(options, manual_, *net_, *key, tags("type", "gulvane"));
    MetricsReportMsg report;
    report.mutable_root()->set_name("/");
    c.build(report);
    EXPECT_EQ(c.lines, Text(exporter->serialize(report)));
    Metric<FrequencyCounter> dropped(key->key("metric/dropped"), tags("type", "gulvane"));
    Metric<FrequencyCounter> processed(key->key("metric/processed"), tags("type", "gulvane"));
    BasicSerializer s1, s2;
    dropped.value()->serialize(s1, true);
    processed.value()->serialize(s2, true);
    // A counter that has recorded nothing may have no sample_num, which counts as zero here.
    EXPECT_EQ(c.dropped, s1.data().sample_num.value_or(0));
    EXPECT_EQ(c.processed, s2.data().sample_num.value_or(0));
  }
}

TEST_F(NetExportersTest, AllAggregatesInTableOrderAndNumbersLikePython) {
  // Mixes zero, signs, very small and very large values, and both sides of the point where six
  // digits switch to exponent form, such as 123456 and 1234567.
  const double magnitudes[] = {0, 1, -1, 0.1, 1e-5, 123456, 1234567, 1e21, -2.5e-300, 3.14159265, 1e100, 65536};
  MetricsReportMsg report;
  report.mutable_root()->set_name("/");
  MetricValueMsg* value = AddKey(report.mutable_root(), "v")->mutable_value();
  value->set_timestamp(1);
  const google::protobuf::Descriptor* descriptor = MetricValueMsg::descriptor();
  const google::protobuf::Reflection* reflection = MetricValueMsg::GetReflection();
  std::vector<std::string> names;
  int i = 0;
  for (int f = 0; f < descriptor->field_count(); ++f) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(f);
    // The aggregates start at field number 6. The Python script below applies the same limit, so
    // both sides cover the same fields.
    if (field->number() < 6) continue;
    names.push_back(field->name());
    // Cycles through the twelve magnitudes, since there are more fields than values.
    const double m = magnitudes[i++ % (sizeof magnitudes / sizeof magnitudes[0])];
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64) {
      // An unsigned field cannot hold a negative value or a fraction, so the sign is dropped and
      // the value scaled by 1000: -1 becomes 1000 and 0.1 becomes 100.
      reflection->SetUInt64(value, field, static_cast<uint64_t>(m < 0 ? -m * 1000 : m * 1000));
    } else {
      reflection->SetDouble(value, field, m);
    }
  }
  // Fails when an aggregate field is added to the message or removed, so that this number is
  // changed on purpose.
  ASSERT_EQ(23u, names.size());
  AsyncNetExporter::Options options;
  auto exporter = Make(options);
  const std::string lines = Text(exporter->serialize(report));
  std::ofstream(File("lines.txt")) << lines;
  // Python prints the same doubles with '%g' for comparison, read from the protobuf copy.
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, '" KOVA_PYTHON_MODULES "')\n"
      "from ostrim.kova import metrics_pb2\n"
      "r = metrics_pb2.MetricsReportMsg(); r.ParseFromString(open(sys.argv[1], 'rb').read())\n"
      "v = r.root.subkeys[0].value\n"
      "for f in v.DESCRIPTOR.fields:\n"
      "  if f.number >= 6: print('v.%s %s 1' % (f.name, '%g' % float(getattr(v, f.name))))\n";
  std::ofstream(File("g.py")) << script;
  std::string bytes;
  // The binary form carries the doubles bit for bit, so a difference in the output can only come
  // from formatting or order.
  report.SerializeToString(&bytes);
  std::ofstream(File("report.bin"), std::ios::binary) << bytes;
  testing::OutsideProgram python({"/usr/bin/python3", File("g.py"), File("report.bin")});
  ASSERT_TRUE(python.WaitForExit());
  EXPECT_EQ(python.Output(), lines);
  // Walks the text line by line. `at` is the start of the current line, and each name must be
  // found exactly there, which proves the order of the descriptor. The space in the search text
  // keeps a name from matching a longer one.
  size_t at = 0;
  for (const std::string& name : names) {
    ASSERT_EQ(at, lines.find("v." + name + " ", at)) << name;
    at = lines.find('\n', at) + 1;
  }
}

TEST_F(NetExportersTest, AReportWithoutTimestampsIsDropped) {
  // The address does not matter, because Connect is not called. The report already fails at
  // serialization and does not get as far as the queue.
  auto exporter = Make("tcp://127.0.0.1:1");
  MetricsReportMsg report;
  report.mutable_root()->set_name("/");
  AddKey(report.mutable_root(), "a")->mutable_value()->set_value_last(1);
  testing::LogCapture log;
  exporter->Process(report);
  EXPECT_EQ(1u, Live<FrequencyCounter>(key_->key("report/dropped")).sample_num.value_or(0));
  auto line = log.FindTag("errorCode:MXLIB301");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ("Metrics: GulvaneExporter failed to serialize report", line->text);
}

TEST_F(NetExportersTest, DeliversToTheSinkAndRecoversFromCloseAndReset) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  testing::LineSink sink;
  auto exporter = Make(sink.endpoint());
  testing::LogCapture log;
  exporter->Connect();
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Connected));
  // A second request while connected is refused with a log line and leaves the connection usable,
  // as the deliveries below show.
  exporter->Connect();
  EXPECT_EQ(1u, log.CountText("Metrics: GulvaneExporter Connect() must not be called in Connected state"));
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    MetricsReportMsg report = Report(i, i);
    // Serializing a report by hand sends nothing. It yields the same bytes that Process sends, so
    // the received stream can be compared exactly.
    expected += Text(exporter->serialize(report));
    exporter->Process(report);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Received() == expected; })) << sink.Received();

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    // Both counts run on through the close round and the reset round, so each round compares with
    // its own starting values.
    const size_t failures = log.CountText("WriteCallback - closing connection");
    const size_t timers = manual_.Schedules().size();
    reset ? sink.Reset() : sink.Close();
    // Writes into the closed connection fail sooner or later.
    int n = 0;
    // The first write after the peer has closed can still succeed, because the local TCP stack
    // accepts the bytes before it learns of the close. Another report is therefore sent on each
    // poll until a write fails.
    ASSERT_TRUE(testing::WaitUntil([&] {
      exporter->Process(Report(100 + n++, 1));
      return log.CountText("WriteCallback - closing connection") > failures;
    }));
    auto line = log.FindText("WriteCallback - closing connection");
    ASSERT_TRUE(line.has_value());
    // Either error can turn up, depending on timing. An orderly end of file is logged at debug
    // level, other errors as a warning.
    const bool eof = line->text.find("End of file") != std::string::npos;
    EXPECT_EQ(eof ? log_level::kDebug : log_level::kWarning, line->level) << line->text;
    ASSERT_TRUE(WaitState(AsyncNetExporter::State::Reconnecting));
    // One failure must arm exactly one reconnect timer.
    ASSERT_EQ(timers + 1, manual_.Schedules().size());
    EXPECT_EQ(5, Delays().back()) << "a write error restarts the back-off";
    // Frames queued meanwhile arrive oldest first after the reconnect.
    const size_t before = sink.Received().size();
    std::string queued;
    for (int i = 0; i < 3; ++i) {
      MetricsReportMsg report = Report(200 + i, i);
      queued += Text(exporter->serialize(report));
      exporter->Process(report);
    }
    // Moves manual time by the full delay of the armed timer, which fires it and starts the new
    // connection.
    Advance(std::chrono::seconds(5));
    ASSERT_TRUE(WaitState(AsyncNetExporter::State::Connected));
    // Frames from before the failure was noticed may arrive after the reconnect too: wait for
    // the last of the three, not for as many bytes.
    testing::WaitUntil([&] {
      const std::string received = sink.Received();
      // The size is checked first. The subtraction in the next line would wrap around if fewer
      // bytes had arrived than `queued` holds.
      return received.size() >= before + queued.size() &&
             received.compare(received.size() - queued.size(), queued.size(), queued) == 0;
    });
    const std::string after = sink.Received().substr(before);
    // Frames queued while the failure went unnoticed come first; the last three end it.
    ASSERT_GE(after.size(), queued.size());
    EXPECT_EQ(queued, after.substr(after.size() - queued.size()));
  }
}

TEST_F(NetExportersTest, SocatReceivesTheConcatenatedLines) {
  const uint16_t port = testing::FreeLoopbackPort();
  testing::OutsideProgram socat(
      {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1", "OPEN:" + File("out.txt") + ",creat"});
  // Connecting before socat listens would fail and leave the exporter waiting for a manual timer.
  ASSERT_TRUE(socat.WaitForTcpListen(port));
  // A queue of 100 holds all 50 frames even if none has been written yet, so none is discarded.
  auto exporter = Make("tcp://127.0.0.1:" + std::to_string(port), 100);
  exporter->Connect();
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Connected));
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    MetricsReportMsg report = Report(i, i * 1.5);
    expected += Text(exporter->serialize(report));
    exporter->Process(report);
  }
  // All 50 writes have to be complete before the exporter is destroyed, because frames still in
  // its queue would be lost.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Live<UnitCounterT<uint64_t>>(key_->key("connection/write/ok")).value_last.value_or(0) == 50; }));
  // Drops both the fixture's reference and the local one. The destruction then closes the
  // connection, which ends socat.
  exporter_.reset();
  exporter.reset();
  ASSERT_TRUE(socat.WaitForExit());
  std::ifstream in(File("out.txt"));
  std::ostringstream out;
  out << in.rdbuf();
  EXPECT_EQ(expected, out.str());
  // The independent parser reads every line.
  testing::OutsideProgram parser(
      {"/usr/bin/python3", KOVA_SOURCE_DIR "/testing/metrics/read_metrics.py", "lines", File("out.txt")});
  ASSERT_TRUE(parser.WaitForExit());
  const std::string parsed = parser.Output();
  EXPECT_EQ(50, std::count(parsed.begin(), parsed.end(), '\n')) << parsed;
  // The last report has i = 49, so its value is 49 * 1.5 = 73.5 and its timestamp is 49.
  EXPECT_NE(std::string::npos, parsed.find("[\"n.value_last\", 73.5, 49, [[\"app\", \"daemon.x\"]]]"));
}

TEST_F(NetExportersTest, BackOffWithoutAListenerAndForABadEndpoint) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  for (bool bogus : {false, true}) {
    SCOPED_TRACE(bogus ? "bogus://x" : "no listener");
    // Destroys the exporter of the previous round before its timers are counted, so it cannot arm
    // another during this round.
    exporter_.reset();
    const size_t start = manual_.Schedules().size();
    std::string endpoint = "bogus://x";
    if (!bogus) endpoint = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    auto exporter = Make(endpoint);
    testing::LogCapture log;
    exporter->Connect();
    // The delay doubles from 5 seconds up to a cap of 60: after 40 the next would be 80, which is
    // cut to 60 and stays there.
    std::vector<long> expected = {5, 10, 20, 40, 60, 60};
    for (size_t i = 0; i < expected.size(); ++i) {
      // Each failed attempt arms one timer, so after attempt i + 1 the count has grown by i + 1.
      // Advancing by exactly that delay starts the next attempt.
      ASSERT_TRUE(testing::WaitUntil([&] { return manual_.Schedules().size() == start + i + 1; }));
      ASSERT_TRUE(WaitState(AsyncNetExporter::State::Reconnecting));
      EXPECT_EQ(expected[i], Delays().back());
      Advance(std::chrono::seconds(expected[i]));
    }
    // The last Advance causes one more attempt, so six delays mean seven failures. This is why the
    // counts below use expected.size() + 1.
    ASSERT_TRUE(testing::WaitUntil([&] { return manual_.Schedules().size() == start + expected.size() + 1; }));
    // This transport makes a connection for any scheme and fails it at resolution, so both
    // endpoints fail in ConnectHandler; a refused NewConnection would log MXLIB702 instead.
    EXPECT_EQ(expected.size() + 1, log.CountText("Metrics: GulvaneExporter ConnectHandler(status: ") +
                                       log.CountText("Metrics: GulvaneExporter Couldn't get connection: "));
    EXPECT_EQ(expected.size() + 1, log.CountText("Metrics: GulvaneExporter reconnecting") +
                                       log.CountText("Metrics: GulvaneExporter Couldn't get connection: "));
    // A lower bound, because the exporters of both rounds report under the same key.
    EXPECT_GE(ConnectErrors(), expected.size() + 1);
  }
}

TEST_F(NetExportersTest, OnlyTheNewestFramesWaitForTheConnection) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  testing::LineSink sink;
  // With the listener closed the first attempt fails, and the exporter then holds frames until
  // manual time is advanced.
  sink.StopListening();
  auto exporter = Make(sink.endpoint());
  exporter->Connect();
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Reconnecting));
  testing::LogCapture log;
  std::string newest;
  for (int i = 0; i < 7; ++i) {
    MetricsReportMsg report = Report(i, i);
    // Seven frames meet a queue of five. Adding frame 5 pushes out frame 0 and adding frame 6
    // pushes out frame 1, so frames 2 to 6 are left.
    if (i >= 2) newest += Text(exporter->serialize(report));
    exporter->Process(report);
  }
  EXPECT_EQ(2u, log.CountText("Metrics: GulvaneExporter Send - discarding frame from the queue"));
  sink.StartListening();
  Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Connected));
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Received().size() >= newest.size(); }));
  EXPECT_EQ(newest, sink.Received());
}

TEST_F(NetExportersTest, APausedSinkKeepsTheFrameInFlight) {
  testing::LineSink sink;
  auto exporter = Make(sink.endpoint());
  exporter->Connect();
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Connected));
  // The sink stops reading, so data piles up in the socket buffers until a write can no longer
  // finish.
  sink.Pause();
  // One big frame fills the socket buffers, so its write stays in flight.
  MetricsReportMsg big;
  big.mutable_root()->set_name("/");
  // Each line takes up to 33 bytes, as in "k123456.value_last 123456 123456", so the frame comes
  // to about 6 MB.
  for (int i = 0; i < 200000; ++i) {
    MetricKeyMsg* key = AddKey(big.mutable_root(), "k" + std::to_string(i));
    key->mutable_value()->set_timestamp(i);
    key->mutable_value()->set_value_last(i);
  }
  const std::string first = Text(exporter->serialize(big));
  exporter->Process(big);
  std::string newest;
  for (int i = 0; i < 6; ++i) {
    MetricsReportMsg report = Report(i, i);
    // The frame being written does not take up a place in the queue. Six small frames therefore
    // compete for five places, and just the first of them is discarded.
    if (i >= 1) newest += Text(exporter->serialize(report));
    exporter->Process(report);
  }
  sink.Resume();
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Received().size() >= first.size() + newest.size(); }));
  EXPECT_EQ(first + newest, sink.Received()) << "the frame being written is never discarded";
}

TEST_F(NetExportersTest, ALimitedPolicyEndsInactive) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  AsyncNetExporter::Options options;
  options.endpoint = net::Endpoint("bogus://x");
  // Starts at 5 seconds, doubles up to 60 and allows two retries. The first attempt and both
  // retries fail here, with delays of 5 and 10 seconds between them.
  options.retry_policy = RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0, 2);
  auto exporter = Make(options);
  testing::LogCapture log;
  exporter->Connect();
  // These frames wait in the queue during the retries. The queue/size check below shows that they
  // are dropped once the exporter gives up.
  for (int i = 0; i < 3; ++i) exporter->Process(Report(i, i));
  ASSERT_TRUE(testing::WaitUntil([&] { return manual_.Schedules().size() == 1; }));
  Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testing::WaitUntil([&] { return manual_.Schedules().size() == 2; }));
  Advance(std::chrono::seconds(10));
  // Google Test evaluates the streamed message just when the assertion fails, so the log dump
  // costs nothing in a passing run.
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Inactive)) << [&] {
    std::string all;
    for (const auto& m : log.Messages()) all += m.text + "\n";
    return all;
  }();
  EXPECT_EQ(1u, log.CountText("Metrics: GulvaneExporter won't reconnect due to reconnect policy"));
  EXPECT_EQ(0u, *Live<UnitCounterT<uint64_t>>(key_->key("queue/size")).value_last);
  exporter->Process(Report(9, 9));
  EXPECT_EQ(1u, log.CountText("Metrics: GulvaneExporter Send - skipping report in Inactive state"));
  // The count stays at the two retry timers, even after a further report was handed in.
  EXPECT_EQ(2u, manual_.Schedules().size()) << "Inactive arms no timer";
}

// A refused connection request in a state where Connect does not belong changes nothing: an
// Inactive exporter stays without a timer and keeps what it holds.
TEST_F(NetExportersTest, ARefusedConnectionRequestWhileInactiveChangesNothing) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  AsyncNetExporter::Options options;
  // A control byte in the host: the transport refuses to make the connection at all.
  options.endpoint = net::Endpoint(std::string("tcp://bad\x01host:5"));
  // A limit of one retry: the first attempt fails, one timer of 5 seconds runs, and the second
  // failure ends in Inactive.
  options.retry_policy = RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0, 1);
  auto exporter = Make(options);
  testing::LogCapture log;
  exporter->Connect();
  // Checked without a wait, because the refusal takes place inside Connect, before it returns.
  ASSERT_EQ(1u, manual_.Schedules().size());
  Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitState(AsyncNetExporter::State::Inactive));
  ASSERT_EQ(2u, log.CountText("Metrics: GulvaneExporter Couldn't get connection: "));
  // Together with the log counts above this is the state to compare with after the extra Connect.
  const uint64_t errors = ConnectErrors();

  exporter->Connect();
  auto refused = log.FindText("Metrics: GulvaneExporter Connect() must not be called in Inactive state");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ("errorCode:MXLIB300", refused->tag);
  EXPECT_EQ(AsyncNetExporter::State::Inactive, exporter->state());
  EXPECT_EQ(1u, manual_.Schedules().size());
  // Schedules() counts timers of the past too, so this additionally shows that none is pending
  // now.
  EXPECT_EQ(0u, manual_.ArmedCount());
  EXPECT_EQ(1u, log.CountText("Metrics: GulvaneExporter won't reconnect due to reconnect policy"));
  EXPECT_EQ(2u, log.CountText("Metrics: GulvaneExporter Couldn't get connection: "));
  EXPECT_EQ(errors, ConnectErrors());
}

TEST_F(NetExportersTest, AReconnectTimerFiringAfterDestructionIsIgnored) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  // Wraps the manual timers and keeps the latest callback in `last`, so the test can still run it
  // after the timer itself has been cancelled.
  testing::HeldCallbackTimers timers(manual_);
  AsyncNetExporter::Options options;
  options.endpoint = net::Endpoint("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  // Made directly and not through Make. It needs the wrapped timers, and exporter_ must not hold a
  // second reference, or the reset below would not destroy the exporter.
  auto exporter = boost::make_shared<GulvaneExporter>(options, timers, *net_, *key_, tags("type", "gulvane"));
  exporter->Connect();
  ASSERT_TRUE(testing::WaitUntil([&] { return manual_.ArmedCount() == 1; }));
  // The state is awaited as well as the timer, so the exporter has finished handling the failure
  // before it is destroyed.
  ASSERT_TRUE(testing::WaitUntil([&] { return exporter->state() == AsyncNetExporter::State::Reconnecting; }));
  testing::LogCapture log;
  exporter.reset();
  EXPECT_EQ(0u, manual_.ArmedCount()) << "the destructor releases the timer";
  ASSERT_TRUE(timers.last);
  // Plays the case of a timer that expired just before the destruction, with its callback already
  // on the way. It runs on the loop thread, and the callback has to notice that its exporter is
  // gone.
  loop_.Run([&] { timers.last(); });
  auto line = log.FindText("Metrics: GulvaneExporter ignoring ReconnectHandler - already destroyed");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(log_level::kDebug, line->level);
  // The callback must stop at that check and not go on to a new connection attempt.
  EXPECT_EQ(0u, log.CountText("Metrics: GulvaneExporter reconnecting"));
}

}  // namespace
}  // namespace metrics
}  // namespace kova

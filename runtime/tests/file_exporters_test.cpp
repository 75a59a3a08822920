// The text and record file exporters: the text line format, the records as an independent
// reader sees them, queueing on a stopped dispatcher, rotation under concurrent writers and
// write failures.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "metrics/log.h"
#include "metrics/serializer.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/proto_exporter.h"
#include "runtime/text_exporter.h"
#include "testing/log_capture.h"
#include "testing/mount_namespace.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace metrics {
namespace {

using ::ostrim::kova::metrics::MetricKeyMsg;
using ::ostrim::kova::metrics::MetricsReportMsg;
using ::ostrim::kova::metrics::MetricTagMsg;

// Reads the sample count of the value of type T under key. T must be the type already registered
// there, because a handle of another type throws.
template <class T>
uint64_t Count(const boost::intrusive_ptr<MetricKey>& key) {
  // The exporters in these tests are built with the same tags; with others this handle would look
  // at a different instance and read zero.
  Metric<T> handle(key, tags("type", "test"));
  BasicSerializer serializer;
  handle.value()->serialize(serializer, true);
  const MetricData data = serializer.data();
  // A value that reports no sample count is taken as zero, so callers can compare against 0 before
  // anything was recorded.
  return data.sample_num ? *data.sample_num : 0;
}

void AddTag(google::protobuf::RepeatedPtrField<MetricTagMsg>* tags, const char* key, const char* value) {
  MetricTagMsg* tag = tags->Add();
  // A null pointer leaves the field unset, while an empty string sets it to empty. The table below
  // needs both, as the exporter must skip either kind.
  if (key) tag->set_key(key);
  if (value) tag->set_value(value);
}

MetricKeyMsg* AddKey(MetricKeyMsg* parent, const std::string& name) {
  // The parent message owns the new key. The pointer stays valid when more subkeys are added,
  // which lets a test go back to an earlier key.
  MetricKeyMsg* key = parent->add_subkeys();
  key->set_name(name);
  return key;
}

// Fills the two fields a text line needs, timestamp and text. The type stays unset, so tests of
// typed values add it themselves.
void SetValue(MetricKeyMsg* key, uint64_t timestamp, const std::string& text) {
  key->mutable_value()->set_timestamp(timestamp);
  key->mutable_value()->set_text(text);
}

// A report with the root "/" and the tags app=x source=y.
MetricsReportMsg BaseReport() {
  MetricsReportMsg report;
  report.mutable_root()->set_name("/");
  AddTag(report.mutable_tags(), "app", "x");
  AddTag(report.mutable_tags(), "source", "y");
  return report;
}

// Returns the whole content, or an empty string if the file can't be opened, so a missing file
// shows up as a mismatch in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files of a directory in the order the rotating file started them.
std::vector<std::string> FilesInOrder(const std::string& dir) {
  // Sorts by numbers, since names would sort wrongly as text: for x_100+10 and x_100+2 the keys
  // are {100, 10} and {100, 2}, which puts +2 first, whereas a comparison of the names puts +10
  // first.
  std::vector<std::pair<std::pair<unsigned long, unsigned long>, std::string>> files;
  for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    unsigned long seconds = 0, counter = 0;
    const size_t underscore = name.rfind('_');
    if (underscore == std::string::npos) continue;
    // Conversion stops at the first character that is not a digit, so a suffix such as +2 does not
    // disturb the seconds. A name without a number after the last underscore would throw here.
    seconds = std::stoul(name.substr(underscore + 1));
    const size_t plus = name.find('+', underscore);
    // A name without a plus sign keeps the counter 0 and so sorts before the numbered files of the
    // same second.
    if (plus != std::string::npos) counter = std::stoul(name.substr(plus + 1));
    files.push_back({{seconds, counter}, entry.path().string()});
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.second);
  return paths;
}

class FileExportersTest : public testing::TempDirTest {
 protected:
  FileExportersTest() : root_(new MetricKey("/")), key_(root_->key("kova/metrics/exporter")) {}

  AsyncFileExporter::Options OptionsIn(const std::string& name) const {
    // The directory out lies below the test's temporary directory and holds nothing but the
    // exporter's files, so tests can read it back as a whole.
    AsyncFileExporter::Options options(boost::filesystem::path(dir()) / "out" / name);
    // With no minimum of free space, the outcome does not hang on how full the disk of the test
    // machine is.
    options.file.store.min_free_space = 0;
    return options;
  }
  template <class Exporter>
  boost::shared_ptr<Exporter> Make(const std::string& name) {
    // The tags must match those in Count, or Events would read other counters than the ones this
    // exporter updates.
    return boost::make_shared<Exporter>(OptionsIn(name), dispatcher_, *key_, tags("type", "test"));
  }
  // Fits the event counters alone. The queue size, the write errors and the bytes written have
  // other value types, and tests read them through handles of their own.
  uint64_t Events(const char* name) { return Count<FrequencyCounter>(key_->key(name)); }

  boost::intrusive_ptr<MetricKey> root_;
  boost::intrusive_ptr<MetricKey> key_;
  // Runs nothing until a test calls RunAsync, so whatever is posted before that waits. Tests use
  // this to look at the queue in a known state.
  AsioDispatcher dispatcher_;
};

TEST_F(FileExportersTest, TextLinesOfATableOfReports) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  struct Case {
    const char* what;
    // Receives the report from BaseReport, with the root "/" and two tags, and changes it; the
    // cases about report tags clear those first.
    std::function<void(MetricsReportMsg&)> build;
    std::string lines;
    uint64_t dropped;
    uint64_t processed;
  };
  const std::vector<Case> cases = {
      {"one value", [](MetricsReportMsg& r) { SetValue(AddKey(r.mutable_root(), "kova"), 1000, "5"); },
       "1000 [app=x source=y] /kova 5\n", 0, 1},
      {"instance tags",
       [](MetricsReportMsg& r) {
         // The tags of a value appear between its path and its text, those of the report between
         // timestamp and path.
         MetricKeyMsg* key = AddKey(r.mutable_root(), "kova");
         SetValue(key, 1000, "5");
         AddTag(key->mutable_value()->mutable_tags(), "k", "v");
       },
       "1000 [app=x source=y] /kova [k=v] 5\n", 0, 1},
      {"nested keys, depth first, own value before the subkeys",
       [](MetricsReportMsg& r) {
         // This key has no value of its own, which gives neither a line nor a drop: three values,
         // three processed, none dropped.
         MetricKeyMsg* kova = AddKey(r.mutable_root(), "kova");
         MetricKeyMsg* rpc = AddKey(kova, "rpc");
         SetValue(rpc, 1, "a");
         SetValue(AddKey(rpc, "calls"), 2, "b");
         SetValue(AddKey(kova, "net"), 3, "c");
       },
       "1 [app=x source=y] /kova/rpc a\n2 [app=x source=y] /kova/rpc/calls b\n3 [app=x source=y] /kova/net c\n", 0,
       3},
      {"a value on the root is skipped, its subkeys are exported",
       [](MetricsReportMsg& r) {
         // The value on the root counts as one drop and gives no line, yet the walk goes on into
         // the subkeys.
         SetValue(r.mutable_root(), 7, "root");
         SetValue(AddKey(r.mutable_root(), "a"), 8, "x");
       },
       "8 [app=x source=y] /a x\n", 1, 1},
      {"no timestamp and no text leave '/' in the path",
       [](MetricsReportMsg& r) {
         // The first key lacks a timestamp and the second a text, so both values are dropped.
         // Their names still make up the path of the third, /a/b/c.
         MetricKeyMsg* a = AddKey(r.mutable_root(), "a");
         a->mutable_value()->set_text("t");
         MetricKeyMsg* b = AddKey(a, "b");
         b->mutable_value()->set_timestamp(4);
         SetValue(AddKey(b, "c"), 5, "z");
       },
       "5 [app=x source=y] /a/b/c z\n", 2, 1},
      {"a key with an empty name hides its subtree",
       [](MetricsReportMsg& r) {
         // The subtree below the empty name counts as one drop in total, and the sibling after it
         // is exported as usual.
         MetricKeyMsg* hidden = AddKey(r.mutable_root(), "");
         SetValue(AddKey(hidden, "h"), 1, "h");
         SetValue(AddKey(r.mutable_root(), "shown"), 2, "s");
       },
       "2 [app=x source=y] /shown s\n", 1, 1},
      {"report tags with keys or values missing or empty are skipped",
       [](MetricsReportMsg& r) {
         // The four pairs cover key and value, each once unset and once empty. A single unusable
         // half is enough to skip the tag, so just ok=1 remains.
         r.clear_tags();
         AddTag(r.mutable_tags(), nullptr, "v");
         AddTag(r.mutable_tags(), "", "v");
         AddTag(r.mutable_tags(), "k", nullptr);
         AddTag(r.mutable_tags(), "k", "");
         AddTag(r.mutable_tags(), "ok", "1");
         SetValue(AddKey(r.mutable_root(), "a"), 1, "t");
       },
       "1 [ok=1] /a t\n", 0, 1},
      {"every tag skipped gives []",
       [](MetricsReportMsg& r) {
         // Brackets depend on tags being present, not on any being usable: this value has one
         // skipped tag and prints [], while the value in the first case has none and prints no
         // brackets.
         r.clear_tags();
         AddTag(r.mutable_tags(), "", "v");
         MetricKeyMsg* a = AddKey(r.mutable_root(), "a");
         SetValue(a, 1, "t");
         AddTag(a->mutable_value()->mutable_tags(), "k", "");
       },
       "1 [] /a [] t\n", 0, 1},
      {"control bytes become blanks",
       [](MetricsReportMsg& r) {
         r.clear_tags();
         AddTag(r.mutable_tags(), "a\nb", "c\rd");
         // The four bytes are x, a newline, y and 0x7f. Both control bytes turn into blanks, and
         // the second of the two blanks after y in the expected line is the separator before the
         // tags.
         MetricKeyMsg* a = AddKey(r.mutable_root(), std::string("x\ny\x7f", 4));
         // A newline kept as it is would split the entry in two; after the replacement the sole
         // line end is the one the exporter adds.
         SetValue(a, 1, "line\nbreak\x01");
         AddTag(a->mutable_value()->mutable_tags(), "k\t", "v\n");
       },
       "1 [a b=c d] /x y  [k =v ] line break \n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new key tree for each case makes its counters start at zero, so the expected numbers hold
    // for that case alone.
    boost::intrusive_ptr<MetricKey> root(new MetricKey("/"));
    boost::intrusive_ptr<MetricKey> key = root->key("e");
    auto exporter = boost::make_shared<TextExporter>(OptionsIn("t.txt"), dispatcher_, *key, tags("type", "test"));
    MetricsReportMsg report = BaseReport();
    c.build(report);
    testing::LogCapture log;
    // Calls the conversion directly, without queue or dispatcher, so the returned buffer holds
    // exactly the bytes that would be written.
    boost::intrusive_ptr<kova::SharedBuffer> out = exporter->serialize(report);
    ASSERT_TRUE(out);
    EXPECT_EQ(c.lines, std::string(reinterpret_cast<const char*>(out->data()), out->size()));
    EXPECT_EQ(c.dropped, Count<FrequencyCounter>(key->key("metric/dropped")));
    EXPECT_EQ(c.processed, Count<FrequencyCounter>(key->key("metric/processed")));
    // Chosen by the word root in the case's name, which one case has. Another case with that word
    // in its name would have to log the same line. The line is at debug level, hence the raised
    // log level above.
    if (std::string(c.what).find("root") != std::string::npos) {
      auto line = log.FindText("Metrics: TextExporter skipping value - unexpected for the root key");
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(log_level::kDebug, line->level);
    }
  }
}

TEST_F(FileExportersTest, AReportWithoutTextsIsDropped) {
  auto exporter = Make<TextExporter>("t.txt");
  MetricsReportMsg report = BaseReport();
  // A timestamp without a text yields no line, and a report that yields no line at all counts as a
  // failed serialization.
  AddKey(report.mutable_root(), "a")->mutable_value()->set_timestamp(1);
  testing::LogCapture log;
  // The drop is counted and logged within this call: the dispatcher is not running, so nothing
  // could happen later.
  exporter->Process(report);
  EXPECT_EQ(1u, Events("report/dropped"));
  EXPECT_EQ(0u, Events("report/processed"));
  auto line = log.FindTag("errorCode:MXLIB301");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ("Metrics: TextExporter failed to serialize report", line->text);
  EXPECT_EQ(log_level::kError, line->level);
}

TEST_F(FileExportersTest, RecordsReadBackByAnIndependentReader) {
  const int kReports = 20;
  AsyncFileExporter::Options options = OptionsIn("r.bin");
  options.max_report_queue_size = kReports;  // every report lands
  auto exporter = boost::make_shared<ProtoExporter>(options, dispatcher_, *key_, tags("type", "test"));
  dispatcher_.RunAsync(1);
  for (int i = 0; i < kReports; ++i) {
    MetricsReportMsg report = BaseReport();
    MetricKeyMsg* typed = AddKey(report.mutable_root(), "typed");
    SetValue(typed, i, "cleared");
    // This is 6442450944 in decimal, the number the reader prints below. For this type the text
    // must be absent from the record, while type 6 and a missing type keep theirs.
    typed->mutable_value()->set_type(0x180000000ULL);
    MetricKeyMsg* text = AddKey(report.mutable_root(), "text");
    SetValue(text, i, "kept-6");
    text->mutable_value()->set_type(6);
    // The lengths go from 0 in the first report to 19 * 40 = 760 in the last, so a reader that
    // misjudged one record's length would lose its place in the next.
    SetValue(AddKey(text, "untyped"), i, std::string(i * 40, 'u'));  // records of many sizes
    exporter->Process(report);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return Events("report/submitted") == kReports; }));
  // Ends the dispatcher's threads before the exporter is released, so no callback is running while
  // the file is being finished.
  dispatcher_.StopAndWait(false);
  // For records this counter goes up by one for a whole report: 20 here, although each report
  // carries three values.
  EXPECT_EQ(uint64_t(kReports), Events("metric/processed")) << "once per report";
  exporter.reset();  // finishes the current file

  std::vector<std::string> files = FilesInOrder(dir() + "/out");
  ASSERT_FALSE(files.empty());
  const std::string first = ReadFile(files[0]);
  ASSERT_GE(first.size(), 16u);
  // The explicit length is needed because the zero bytes would end a C string. The X after the
  // last zero is not a hex digit and so ends the escape.
  EXPECT_EQ(std::string("\x01\x00\x00\x00XRTM", 8), first.substr(0, 8));

  std::vector<std::string> argv = {"/usr/bin/python3", KOVA_SOURCE_DIR "/testing/metrics/read_metrics.py", "records",
                                   KOVA_PYTHON_MODULES};
  // The files go to the reader in the order they were started, so its output lines follow the
  // order of the reports.
  argv.insert(argv.end(), files.begin(), files.end());
  kova::testing::OutsideProgram reader(argv);
  ASSERT_TRUE(reader.WaitForExit());
  std::istringstream lines(reader.Output());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_NE(std::string::npos, line.find("\"tags\": [[\"app\", \"x\"], [\"source\", \"y\"]]")) << line;
    EXPECT_NE(std::string::npos, line.find("{\"path\": \"typed\", \"type\": 6442450944, \"text\": null")) << line;
    EXPECT_NE(std::string::npos, line.find("{\"path\": \"text\", \"type\": 6, \"text\": \"kept-6\"")) << line;
    // The number of lines read so far equals the index of the report, which gives both its
    // timestamp and the length of its untyped text. The closing brace keeps 1 from matching 10.
    EXPECT_NE(std::string::npos, line.find("\"timestamp\": " + std::to_string(count) + "}")) << line;
    EXPECT_NE(std::string::npos,
              line.find("{\"path\": \"text/untyped\", \"type\": null, \"text\": \"" + std::string(count * 40, 'u')))
        << "a value without a type keeps its text: " << line;
    ++count;
  }
  // Catches records missing at the end, which the checks inside the loop would not notice.
  EXPECT_EQ(kReports, count) << reader.Output();
}

TEST_F(FileExportersTest, RecordHeaderCarriesThePayloadLength) {
  auto exporter = Make<ProtoExporter>("r.bin");
  MetricsReportMsg report = BaseReport();
  // A text that makes the serialized report exactly 300 bytes.
  MetricKeyMsg* key = AddKey(report.mutable_root(), "k");
  // Starts with an empty text, to which the loop below adds one character at a time until the
  // report is large enough.
  SetValue(key, 1, "");
  key->mutable_value()->set_type(6);
  while (report.ByteSizeLong() < 300) key->mutable_value()->mutable_text()->push_back('t');
  // One more character can add more than one byte, as a length field grows to two bytes once it
  // reaches 128. The loop could therefore step past 300, and the numbers below need exactly 300.
  ASSERT_EQ(300u, report.ByteSizeLong());
  boost::intrusive_ptr<kova::SharedBuffer> record = exporter->serialize(report);
  ASSERT_TRUE(record);
  // A header of 16 bytes and the payload of 300.
  ASSERT_EQ(316u, record->size());
  // The first eight bytes are fixed. The length follows with its low byte first: 300 is 0x12C,
  // hence 2C 01 and then zeros.
  EXPECT_EQ(std::string("\x01\x00\x00\x00\x58\x52\x54\x4D\x2C\x01\x00\x00\x00\x00\x00\x00", 16),
            std::string(reinterpret_cast<const char*>(record->data()), 16));
}

TEST_F(FileExportersTest, StoppedDispatcherQueuesAndDestructionWritesNothing) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  MetricsReportMsg report = BaseReport();
  SetValue(AddKey(report.mutable_root(), "a"), 1, "v");
  {
    testing::LogCapture log;
    auto exporter = Make<TextExporter>("q.txt");
    // The first call posts a callback and the other four find it pending, which gives one posting
    // line and four lines for already scheduled.
    for (int i = 0; i < 5; ++i) exporter->Process(report);
    EXPECT_EQ(1u, log.CountText("Metrics: TextExporter schedule - posting callback"));
    EXPECT_EQ(4u, log.CountText("Metrics: TextExporter schedule - already scheduled"));
    Metric<UnitCounterT<uint64_t>> size(key_->key("queue/size"), tags("type", "test"));
    BasicSerializer serializer;
    size.value()->serialize(serializer, true);
    // The dispatcher has not run yet, so all five reports are still queued.
    EXPECT_EQ(5u, *serializer.data().value_last);
    dispatcher_.RunAsync(2);
    ASSERT_TRUE(testing::WaitUntil([&] { return Events("report/submitted") == 5; }));
    dispatcher_.StopAndWait(false);
    // These go into the queue of a stopped dispatcher. The block then ends and destroys the
    // exporter while they and the posted callback are still waiting.
    for (int i = 0; i < 3; ++i) exporter->Process(report);
  }
  // The posted callback runs after the exporter is gone and writes nothing.
  testing::LogCapture log;
  testing::ScopedLogLevel level2(library_log_level, log_level::kTrace);
  // The callback posted before the stop is still pending and runs now, which shows that it copes
  // with an exporter that no longer exists.
  dispatcher_.RunAsync(1);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.CountText("Metrics: TextExporter ignoring callback - already destroyed") == 1; }));
  dispatcher_.StopAndWait(false);
  // Still the five from before: the three reports queued after the stop are lost with the exporter
  // and appear neither here nor in the files.
  EXPECT_EQ(5u, Events("report/submitted"));
  std::string all;
  for (const std::string& file : FilesInOrder(dir() + "/out")) all += ReadFile(file);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "1 [app=x source=y] /a v\n";
  EXPECT_EQ(expected, all);
}

// At its bound the queue keeps the newest reports: the oldest go as queue "egress", without
// being written.
TEST_F(FileExportersTest, AFullQueueDropsTheOldestReports) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  AsyncFileExporter::Options options = OptionsIn("b.txt");
  options.max_report_queue_size = 5;
  auto exporter = boost::make_shared<TextExporter>(options, dispatcher_, *key_, tags("type", "test"));
  testing::LogCapture log;
  std::string expected;
  for (int i = 0; i < 7; ++i) {
    MetricsReportMsg report = BaseReport();
    SetValue(AddKey(report.mutable_root(), "a"), 1, std::to_string(i));
    // Seven reports into a queue of five push out the first two, so the file must hold the texts 2
    // to 6.
    if (i >= 2) expected += "1 [app=x source=y] /a " + std::to_string(i) + "\n";
    exporter->Process(report);
  }
  EXPECT_EQ(2u, log.CountText("Metrics: TextExporter discarding report from the queue"));
  // Has to be read before the dispatcher starts, because taking a report out to write it counts as
  // egress as well.
  EXPECT_EQ(2u, Events("queue/egress"));
  Metric<UnitCounterT<uint64_t>> size(key_->key("queue/size"), tags("type", "test"));
  BasicSerializer serializer;
  size.value()->serialize(serializer, true);
  EXPECT_EQ(5u, *serializer.data().value_last);
  // A report counts as processed once it is accepted, even if it is pushed out later: seven
  // processed, five submitted.
  EXPECT_EQ(7u, Events("report/processed"));

  dispatcher_.RunAsync(1);
  ASSERT_TRUE(testing::WaitUntil([&] { return Events("report/submitted") == 5; }));
  dispatcher_.StopAndWait(false);
  // Finishes the current file, so the content read below is complete.
  exporter.reset();
  std::string all;
  for (const std::string& file : FilesInOrder(dir() + "/out")) all += ReadFile(file);
  EXPECT_EQ(expected, all);
}

// Many writers onto a dispatcher of several threads: files rotate every few KiB and each holds
// whole lines only, every report lands once, each writer's reports in its order.
TEST_F(FileExportersTest, RotationUnderConcurrentWriters) {
  AsyncFileExporter::Options options = OptionsIn("c.txt");
  options.file.file.rotation_policy.max_size = 4096;
  // Far more files than the test produces, so the store removes none and no line is lost that way.
  options.file.store.max_files = 100000;
  const int kThreads = 4, kPerThread = 2500;
  options.max_report_queue_size = kThreads * kPerThread;  // every report lands
  auto exporter = boost::make_shared<TextExporter>(options, dispatcher_, *key_, tags("type", "test"));
  dispatcher_.RunAsync(4);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes it while the threads start. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        MetricsReportMsg report;
        report.mutable_root()->set_name("/");
        AddTag(report.mutable_tags(), "t", std::to_string(t).c_str());
        // The text is the writer's own running number, from which the reading side checks
        // completeness and order.
        SetValue(AddKey(report.mutable_root(), "n"), 1, std::to_string(i));
        exporter->Process(report);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return Events("report/submitted") == kThreads * kPerThread; },
                                 std::chrono::seconds(60)));
  dispatcher_.StopAndWait(false);
  exporter.reset();  // finishes the current file

  // The number expected next from each writer. Lines of different writers may mix in any way, but
  // those of one writer must count up from 0 without gaps.
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> files = FilesInOrder(dir() + "/out");
  // A loose lower bound: a line such as "1 [t=0] /n 1234" takes 16 bytes with its line end, so
  // 10000 lines come to about 155 KB, or some 38 files of 4096 bytes.
  EXPECT_GT(files.size(), 5u);
  for (const std::string& file : files) {
    const std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty());
    // A line cut by a rotation would leave one file without a final line end and the next with a
    // fragment that fails the parse below.
    ASSERT_EQ('\n', text.back()) << file;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(2, sscanf(line.c_str(), "1 [t=%d] /n %d", &t, &i)) << file << ": " << line;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      // A lost, repeated or swapped line of one writer fails here at the first wrong number.
      ASSERT_EQ(next[t], i) << "thread " << t << " in " << file;
      ++next[t];
    }
  }
  // Lines missing at the end of a writer's sequence leave no gap and show up in this total alone.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kPerThread, next[t]);
}

TEST_F(FileExportersTest, AStoreReplacedByARegularFileFailsEachWrite) {
  auto exporter = Make<TextExporter>("t.txt");
  // The store's directory becomes a regular file after the exporter was built.
  boost::filesystem::remove_all(dir() + "/out");
  // The temporary stream closes at the end of the statement. With a regular file in place of the
  // directory, no path below it can be opened.
  std::ofstream(dir() + "/out") << "x";
  MetricsReportMsg report = BaseReport();
  SetValue(AddKey(report.mutable_root(), "a"), 1, "v");
  testing::LogCapture log;
  dispatcher_.RunAsync(1);
  exporter->Process(report);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.CountText("Metrics: TextExporter failed to write") == 1; }));
  // Sent after the first failure was logged, so the two reports make two separate attempts and the
  // first error must not stop the second.
  exporter->Process(report);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.CountText("Metrics: TextExporter failed to write") == 2; }));
  dispatcher_.StopAndWait(false);
  auto line = log.FindTag("errorCode:MXLIB3");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(log_level::kError, line->level);
  // The line "1 [app=x source=y] /a v" has 23 characters, and its line end makes 24.
  EXPECT_EQ(0u, line->text.find("Metrics: TextExporter failed to write 24 bytes to 't.txt' (error: ")) << line->text;
  Metric<UnitCounterT<uint64_t>> errors(key_->key("file/write/errors"), tags("type", "test"));
  BasicSerializer serializer;
  errors.value()->serialize(serializer, true);
  // The value counts up over the failures, so the last one seen is 2.
  EXPECT_EQ(2u, *serializer.data().value_last);
  EXPECT_EQ(0u, Events("report/submitted"));
}

TEST_F(FileExportersTest, AFullFileSystemLosesThePartlyWrittenEntryAndTriesTheNextOne) {
  const std::string why = testing::MountNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  // The mount below stays within this call and does not reach the rest of the machine. A failing
  // ASSERT in the lambda leaves the lambda, not the test function.
  EXPECT_TRUE(testing::InPrivateMounts({}, [&] {
    const std::string out = dir() + "/out";
    ASSERT_TRUE(boost::filesystem::create_directories(out));
    // At 64 KiB the file system cannot take the line of more than 100 KiB below, so its write has
    // to fail part of the way through.
    ASSERT_EQ(mount("kova-test", out.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    AsyncFileExporter::Options options = OptionsIn("t.txt");
    options.file.store.max_size = 16 * 1024;
    options.file.store.max_files = 4;
    auto exporter = boost::make_shared<TextExporter>(options, dispatcher_, *key_, tags("type", "test"));

    // One line larger than the whole file system.
    MetricsReportMsg big = BaseReport();
    SetValue(AddKey(big.mutable_root(), "a"), 1, std::string(100 * 1024, 'v'));
    MetricsReportMsg small = BaseReport();
    SetValue(AddKey(small.mutable_root(), "b"), 2, "w");
    // Serializing alone queues and writes nothing, so it yields the expected line without adding a
    // sample to the bytes written.
    const auto small_buffer = exporter->serialize(small);
    const std::string small_line(reinterpret_cast<const char*>(small_buffer->data()), small_buffer->size());

    testing::LogCapture log;
    dispatcher_.RunAsync(1);
    exporter->Process(big);
    // Waits for the failure before the next report is sent, so the small line meets the file
    // system after the large one has failed.
    ASSERT_TRUE(testing::WaitUntil([&] { return log.CountText("Metrics: TextExporter failed to write") == 1; }));
    // Room again once the store has dropped what it was given; the next report goes through whole.
    exporter->Process(small);
    ASSERT_TRUE(testing::WaitUntil([&] { return Events("report/submitted") == 1; }));
    dispatcher_.StopAndWait(false);
    exporter.reset();

    auto line = log.FindTag("errorCode:MXLIB3");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(log_level::kError, line->level);
    // On Linux 28 is ENOSPC, no space left on the device.
    EXPECT_NE(std::string::npos, line->text.find("(error: 28-")) << line->text;
    Metric<CumulativeSizeCounterT<uint64_t>> written(key_->key("data/written"), tags("type", "test"));
    BasicSerializer serializer;
    written.value()->serialize(serializer, true);
    // Two samples are expected, one for each write. The failed one is far larger than the small
    // line, so the maximum is the partial write and the minimum the complete one.
    const MetricData data = serializer.data();
    ASSERT_TRUE(data.sample_sum && data.sample_min_max);
    // The failed write counts the bytes stdio took before the file system ran out, no more.
    const uint64_t partial = data.sample_min_max->max;
    EXPECT_EQ(small_line.size(), data.sample_min_max->min);
    EXPECT_GT(partial, small_line.size());
    EXPECT_LT(partial, 100u * 1024);
    // The sum ties the two together: no further bytes were counted besides the partial write and
    // the small line.
    EXPECT_DOUBLE_EQ(static_cast<double>(partial + small_line.size()), *data.sample_sum);
    EXPECT_EQ(2u, *data.sample_num);

    // The lost entry left no whole line behind; the later one is there.
    std::string all;
    for (const auto& file : FilesInOrder(out)) all += ReadFile(file);
    EXPECT_EQ(std::string::npos, all.find(std::string(100 * 1024, 'v')));
    EXPECT_NE(std::string::npos, all.find(small_line)) << all.size();
  }));
}

}  // namespace
}  // namespace metrics
}  // namespace kova

/*
 * Checks the publishers that turn a metric tree into log records or into lines of a rotating file.
 * Tree builds a small key tree and runs a publisher over it by hand: one walk collects the values
 * and a second hands them to the publisher's reporter, which makes one pass. The log tests compare
 * the captured records of the metrics component. The text tests write into a store in a temporary
 * directory and read its files back once the publisher is destroyed. Siblings come in the order of
 * the walk, so expected lines follow ChildOrder() or are compared as a set.
 */
#include "metrics/log_publisher.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "metrics/detail/key_traversal.h"
#include "metrics/detail/root_key.h"
#include "metrics/log.h"
#include "metrics/metric_string.h"
#include "metrics/publisher.h"
#include "metrics/text_publisher.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace metrics {
namespace {

using KeyPtr = boost::intrusive_ptr<MetricKey>;
using ::kova::testing::LogCapture;
using ::kova::testing::ScopedLogLevel;

// A tree of its own, collected and published as the registry's cycle does.
class Tree {
 public:
  Tree() : root_(new impl::RootKey()) {}

  // A text metric at `path`, on the instance `instance` of that key when given.
  void Text(const std::string& path, const std::string& text, const std::string& instance = std::string()) {
    KeyPtr key = root_->key(path);
    if (!instance.empty()) key = key->instance(instance);
    boost::intrusive_ptr<MetricString> value(new MetricString(text));
    key->reset_value(value);
    // The stored pointer keeps the key and its value in the tree for later passes; a key whose
    // last reference is gone can be swept.
    keys_.push_back(key);
  }
  // A key without a value of its own, for which a pass must give no line.
  void Key(const std::string& path) { keys_.push_back(root_->key(path)); }

  void Publish(Publisher& publisher) {
    // Starts at zero in each pass and is shared by both walks. The collecting walk has to run
    // first, because the reporting walk shows what was collected.
    uint64_t count = 0;
    impl::RootKey::collector collector(&count);
    detail::traverse(*root_, collector);
    impl::RootKey::reporter_proxy proxy({publisher.Report()}, &count, "");
    detail::traverse_hierarchical(*root_, proxy);
  }

  // The names of the children of `path`, in the order in which walks visit them.
  std::vector<std::string> ChildOrder(const std::string& path) {
    std::vector<KeyPtr> children;
    root_->key(path)->children(&children);
    std::vector<std::string> names;
    for (const KeyPtr& child : children) names.push_back(child->name());
    return names;
  }

 private:
  KeyPtr root_;
  std::vector<KeyPtr> keys_;
};

std::vector<testing::CapturedLog> MetricsRecords(const LogCapture& capture) {
  std::vector<testing::CapturedLog> out;
  for (const testing::CapturedLog& log : capture.Messages()) {
    // rfind with position 0 tests whether the text starts with METRICS. The comparison minds case,
    // so warnings such as "Metrics: invalid level" are left out.
    if (log.component == "kova-metrics" && log.text.rfind("METRICS", 0) == 0) out.push_back(log);
  }
  return out;
}

class LogPublisherTest : public ::testing::Test {
 protected:
  // /kova/a = 1 and /kova/b[x=1] = 2, the lines in walk order.
  std::vector<std::string> SmallTree() {
    tree_.Text("/kova/a", "1");
    tree_.Key("/kova/b");
    tree_.Text("/kova/b", "2", "x=1");
    std::vector<std::string> lines;
    // The order of siblings is not fixed by their names, so it is asked from the tree. There are
    // just two children, and the one that is not "a" is "b".
    for (const std::string& name : tree_.ChildOrder("/kova")) {
      lines.push_back(name == "a" ? "/kova/a = 1" : "/kova/b[x=1] = 2");
    }
    return lines;
  }

  LogCapture capture_;
  // With the threshold at kTrace the library holds no record back, so a missing one is the
  // publisher's doing. A test of the threshold sets a lower one on top.
  ScopedLogLevel level_{library_log_level, kova::log_level::kTrace};
  Tree tree_;
};

TEST_F(LogPublisherTest, SingleLineGivesOneRecordPerPass) {
  std::vector<std::string> lines = SmallTree();
  LogPublisherOptions options;
  // Level 3 comes out as kWarning; the default 4 gives kInfo and 5 gives kDebug in the tests
  // below.
  options.level = 3;
  LogPublisher publisher(options);
  EXPECT_EQ(publisher.name(), "log");
  tree_.Publish(publisher);
  tree_.Publish(publisher);

  std::string expected = "METRICS report for '/' {";
  for (const std::string& line : lines) expected += "\n" + line;
  expected += "\n}";
  auto records = MetricsRecords(capture_);
  ASSERT_EQ(records.size(), 2u);  // the line is emptied between passes
  for (const auto& record : records) {
    EXPECT_EQ(record.text, expected);
    EXPECT_EQ(record.level, kova::log_level::kWarning);
  }
}

TEST_F(LogPublisherTest, SingleLineWithoutValuesGivesHeaderAndBrace) {
  // Makes three keys on the path and no value, so the report is empty but still has its header and
  // its brace.
  tree_.Key("/kova/a/b");
  LogPublisher publisher{LogPublisherOptions()};
  tree_.Publish(publisher);
  auto records = MetricsRecords(capture_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "METRICS report for '/' {\n}");
  EXPECT_EQ(records[0].level, kova::log_level::kInfo);
}

TEST_F(LogPublisherTest, MultiLineGivesOneRecordPerMetric) {
  std::vector<std::string> lines = SmallTree();
  LogPublisherOptions options;
  options.multiline = true;
  options.level = 5;
  LogPublisher publisher(options);
  tree_.Publish(publisher);
  auto records = MetricsRecords(capture_);
  // Two metrics give two records: this mode has no header and no closing brace.
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].text, "METRICS " + lines[i]);
    EXPECT_EQ(records[i].level, kova::log_level::kDebug);
  }
}

TEST_F(LogPublisherTest, RecordsAboveTheThresholdsAreNotMade) {
  SmallTree();
  LogPublisherOptions options;
  options.level = 5;
  // Replaces the fixture's kTrace for this test. Level 5 is a debug record and lies beyond kInfo,
  // so nothing is made.
  ScopedLogLevel lower(library_log_level, kova::log_level::kInfo);
  LogPublisher publisher(options);
  tree_.Publish(publisher);
  EXPECT_TRUE(MetricsRecords(capture_).empty());
}

TEST_F(LogPublisherTest, InstanceOfTheRootIsAMetricNotTheHeader) {
  tree_.Text("/", "7", "r=1");
  LogPublisher publisher{LogPublisherOptions()};
  tree_.Publish(publisher);
  auto records = MetricsRecords(capture_);
  ASSERT_EQ(records.size(), 1u);
  // The root adds no path text in front of the bracket, and its instance must not be taken for the
  // root itself, which opens the report.
  EXPECT_EQ(records[0].text, "METRICS report for '/' {\n[r=1] = 7\n}");
}

// Numbers outside 0 to 6 fall back to 4 with a warning, while text that is no number, such as
// "high", falls back without one. The same goes for "maybe", which leaves multiline at false. 0 is
// accepted but warned about, and blanks around a number do no harm.
TEST(LogPublisherOptionsTest, LevelAndMultilineFromATree) {
  struct Case {
    const char* level;      // nullptr: no key
    const char* multiline;  // nullptr: no key
    int32_t expected_level;
    bool expected_multiline;
    const char* warning;  // nullptr: none
  } cases[] = {
      {nullptr, nullptr, 4, false, nullptr},
      {"6", "true", 6, true, nullptr},
      {"1", "1", 1, true, nullptr},
      {"0", "false", 0, false, "Metrics: log publisher level is set to NONE"},
      {"7", nullptr, 4, false, "Metrics: invalid level 7 for log publisher - using default 4"},
      {"-1", nullptr, 4, false, "Metrics: invalid level -1 for log publisher - using default 4"},
      {"high", "maybe", 4, false, nullptr},
      {" 2 ", "0", 2, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(none)");
    boost::property_tree::ptree tree;
    if (c.level) tree.put("level", c.level);
    if (c.multiline) tree.put("multiline", c.multiline);
    // Must exist before the options are built, since the warnings are logged in their constructor.
    LogCapture capture;
    LogPublisherOptions options(tree);
    EXPECT_EQ(options.level, c.expected_level);
    EXPECT_EQ(options.multiline, c.expected_multiline);
    auto messages = capture.Messages();
    if (c.warning) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].text, c.warning);
      EXPECT_EQ(messages[0].level, kova::log_level::kWarning);
      EXPECT_EQ(messages[0].component, "kova-metrics");
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(NoopPublisherTest, ReporterReturnsItselfAndIgnoresAll) {
  NoopPublisher publisher;
  EXPECT_EQ(publisher.name(), "noop");
  Reporter* reporter = publisher.Report();
  ASSERT_NE(reporter, nullptr);
  // One reporter serves the whole tree, so a walk down to any depth gets the same object.
  EXPECT_EQ(reporter->subkey("x"), reporter);
  Tree tree;
  tree.Text("/kova/a", "1");
  // There is no output to compare; the pass just has to run to its end.
  tree.Publish(publisher);
}

// --- text publisher ------------------------------------------------------------------------

class TextPublisherTest : public testing::TempDirTest {
 protected:
  // The default size is far above what the tests write, so rotation happens only where a test
  // passes a small one.
  filesystem::FileRotation::Options Options(const std::string& max_size = "10 mib") {
    boost::property_tree::ptree tree;
    tree.put("store.path", dir() + "/store");
    // With no minimum, the tests do not depend on how full the disk is.
    tree.put("store.min_free_space", "0 b");
    tree.put("file.filename", "metrics.txt");
    tree.put("file.rotation_policy.max_size", max_size);
    return filesystem::FileRotation::Options(tree);
  }

  // Every line of every file in the store, files in name order.
  std::vector<std::string> Lines() {
    // directory_iterator promises no order, so the set sorts the files by name.
    std::set<std::string> files;
    for (auto& entry : boost::filesystem::directory_iterator(dir() + "/store")) files.insert(entry.path().string());
    std::vector<std::string> lines;
    for (const std::string& file : files) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      std::string all = text.str();
      // A file that ended in the middle of a line would mean that rotation had cut a metric in
      // two.
      EXPECT_TRUE(all.empty() || all.back() == '\n') << file;
      std::string line;
      std::istringstream split(all);
      while (std::getline(split, line)) lines.push_back(line);
    }
    return lines;
  }

  static std::string UtcNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
  }

  // `date -u` as the shell gives it.
  static std::string DateCommand() {
    FILE* pipe = popen("date -u +%Y-%m-%dT%H:%M:%S", "r");
    if (!pipe) return std::string();
    char buffer[64] = "";
    if (!fgets(buffer, sizeof buffer, pipe)) buffer[0] = '\0';
    pclose(pipe);
    std::string text = buffer;
    // The newline of the command has to go, or the text would not compare with UtcNow(), which has
    // none.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(TextPublisherTest, OneStampedLinePerMetricWithText) {
  Tree tree;
  tree.Text("/kova/a", "1");
  tree.Text("/kova/b", "two words", "x=1,y=2");
  tree.Key("/kova/empty/below");
  std::string before, after;
  {
    TextPublisher publisher(Options());
    EXPECT_EQ(publisher.name(), "text");
    EXPECT_FALSE(boost::filesystem::exists(dir() + "/store"));  // nothing opened before a write
    Reporter* reporter = publisher.Report();
    EXPECT_EQ(reporter->subkey("x"), reporter);
    // A pass inside one second, so both ends name it. The ends read the clock the stamp reads:
    // `date` reads a finer clock, whose second can turn a tick before time()'s does.
    for (int attempt = 0; attempt < 5; ++attempt) {
      before = UtcNow();
      tree.Publish(publisher);
      after = UtcNow();
      if (before == after) break;
    }
  }
  ASSERT_EQ(before, after);
  // The format has a fixed width with the largest unit first, so comparing the strings compares
  // the times.
  EXPECT_LE(before, DateCommand());  // UTC, as the shell gives it
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  // A pass that crossed a second was repeated and left its two lines in the file as well; only the
  // last two belong to the stamps in before and after.
  lines.erase(lines.begin(), lines.end() - 2);  // the last pass
  std::regex form(R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\] METRICS (/kova/a = 1|/kova/b\[x=1,y=2\] = two words))");
  // A set, because the order of the two metrics is left to the walk. Its size below shows that
  // both appeared and neither came twice.
  std::set<std::string> metrics;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    EXPECT_EQ(match[1].str(), before);
    metrics.insert(match[2].str());
  }
  EXPECT_EQ(metrics.size(), 2u);
}

TEST_F(TextPublisherTest, AllLinesOfAPassCarryTheStampOfItsRoot) {
  Tree tree;
  for (int i = 0; i < 200; ++i) tree.Text("/kova/k" + std::to_string(i), "v");
  {
    TextPublisher publisher(Options());
    for (int pass = 0; pass < 3; ++pass) tree.Publish(publisher);
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 600u);
  for (int pass = 0; pass < 3; ++pass) {
    // The stamp is 21 characters long: 19 for the time and two brackets. A pass may run into the
    // next second, and its lines must still agree with its first one.
    const std::string stamp = lines[pass * 200].substr(0, 21);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[pass * 200 + i].substr(0, 21), stamp);
  }
  // Skips the opening bracket and takes the 19 characters of the time, the form that UtcNow()
  // returns.
  EXPECT_LE(lines.back().substr(1, 19), UtcNow());
}

TEST_F(TextPublisherTest, SmallMaxSizeRotatesIntoTheStore) {
  Tree tree;
  for (int i = 0; i < 20; ++i) tree.Text("/kova/k" + std::to_string(i), std::string(40, 'x'));
  size_t files = 0;
  {
    // A line here is 82 or 83 bytes with its newline, so 256 bytes hold three of them and the
    // twenty lines must spread over several files.
    TextPublisher publisher(Options("256 b"));
    tree.Publish(publisher);
    for (auto& entry : boost::filesystem::directory_iterator(dir() + "/store")) {
      (void)entry;
      ++files;
    }
  }
  EXPECT_GT(files, 2u);
  EXPECT_EQ(Lines().size(), 20u);  // nothing lost on the way
}

// The store's directory cannot be made, for root neither: its path is a dangling symbolic link.
TEST_F(TextPublisherTest, StoreThatCannotBeMadeIsLoggedByTheFile) {
  boost::filesystem::create_symlink(dir() + "/missing/target", dir() + "/store");
  LogCapture capture;
  // The failure is logged by the rotating file and not by the metrics library, so it is the core
  // library's own threshold that has to let it through.
  ScopedLogLevel core_level(core::library_log_level, kova::log_level::kTrace);
  Tree tree;
  tree.Text("/kova/a", "1");
  tree.Text("/kova/b", "2");
  TextPublisher publisher(Options());
  tree.Publish(publisher);
  // Two lines were to be written, and the failure of the first does not keep the second from being
  // tried and logged. Publish() itself returns normally.
  EXPECT_GE(capture.CountText("RotatingFile[metrics.txt] Write:"), 2u);
}

}  // namespace
}  // namespace metrics
}  // namespace kova

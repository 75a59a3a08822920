/*
 * Checks the monitors that read system, process and file system figures and store them as counters
 * in a key tree. The conversions are tried on fixed numbers, then the status reader and
 * CurrentProcessMonitor on a file in a temporary directory, and at the end the monitors on the
 * running machine, against /proc and stat. A monitor test builds a RootKey, calls Update() and
 * mostly reads back through Last() and Samples(), which collect the key as they read it. Figures
 * that move between two readings are compared with a margin, by retries or between two brackets.
 */
#include "metrics/monitors.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/unordered_map.hpp>
#include <gtest/gtest.h>

#include "metrics/detail/monitor_values.h"
#include "metrics/detail/root_key.h"
#include "metrics/log.h"
#include "testing/log_capture.h"
#include "testing/metrics/key_data.h"
#include "testing/metrics/metric_key_peer.h"
#include "testing/temp_dir.h"

namespace kova {
namespace metrics {
namespace {

using KeyPtr = boost::intrusive_ptr<MetricKey>;
using ::kova::testing::CollectData;
using ::kova::testing::LogCapture;
using ::kova::testing::ScopedLogLevel;

// Marks an absent value. Zero would not do, since 0 is a real result here, such as the sample
// count of a counter that an update did not reach.
constexpr uint64_t kUnset = ~0ULL;

uint64_t Last(MetricKey& root, const std::string& path) {
  return CollectData(root, path).value_last.value_or(kUnset);
}
// Reading collects the key at this path and so ends its window: the count covers the updates since
// the previous read of the same path. The last value outlives the window, so Last() still gives 17
// for threads after Samples() gave 0.
uint64_t Samples(MetricKey& root, const std::string& path) {
  return CollectData(root, path).sample_num.value_or(kUnset);
}

std::string Command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::string();
  std::string out;
  // fgets takes at most 255 characters at a time, so a longer line arrives in pieces that the loop
  // joins again.
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// The value of `name` in a "name: value unit" file (kB values in bytes), or kUnset.
uint64_t ProcField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the comparison, so a longer name that merely begins with `name` does
    // not match.
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    // For a line without a unit, `unit` stays empty and the number is returned as it stands; "5
    // kB" gives 5120.
    uint64_t value = 0;
    std::string unit;
    fields >> value >> unit;
    return unit == "kB" ? value * 1024 : value;
  }
  return kUnset;
}

// --- conversions ---------------------------------------------------------------------------

TEST(ProcStatusValueTest, NumbersAndUnits) {
  // kB, mB and gB scale by 2^10, 2^20 and 2^30. A unit that is none of these, as in "7 pages",
  // leaves the number unchanged.
  struct Case {
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"123456 kB", 123456ULL * 1024},
      {"2 mB", 2ULL << 20},
      {"3 gB", 3ULL << 30},
      {"9 B", 9},
      {"7 pages", 7},
      {"17", 17},
      {"0 kB", 0},
      {"18014398509481983 kB", 18446744073709550592ULL},  // 2^64 - 1024
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ParseProcStatusValue(c.text), c.expected) << c.text;
  // 18014398509481984 is 2^54, so in kB it makes 2^64 bytes, one more than uint64_t can hold; one
  // kB less is accepted above. The leading space is refused too, so a caller has to trim the text
  // first, as ReadProcStatus does.
  for (const char* bad : {"", "abc", "-1 kB", "-1", "18014398509481984 kB", "18446744073709551616", "1.5 kB",
                          " 5", "kB"}) {
    EXPECT_THROW(detail::ParseProcStatusValue(bad), boost::bad_lexical_cast) << bad;
  }
  // boost::lexical_cast reads "-3" into an unsigned type as 2^64 - 3 without an error, so the
  // refusal has to come from ParseUnsigned itself.
  EXPECT_THROW(detail::ParseUnsigned("-3"), boost::bad_lexical_cast);
}

TEST(SystemInfoValuesTest, LoadAndMemoryConversions) {
  struct Case {
    double load;
    uint64_t expected;
  } cases[] = {{0.75, 75}, {1.5, 150}, {0.0, 0}, {2.0, 200}, {12.25, 1225}};
  for (const Case& c : cases) {
    // The load is a fixed-point number with 16 fraction bits: 0.75 becomes 49152, and 49152 * 100
    // / 65536 is 75.
    EXPECT_EQ(detail::LoadTimes100(static_cast<uint64_t>(c.load * 65536)), c.expected) << c.load;
  }
  // 65535 * 100 / 65536 is 99.998, which gives 99.
  EXPECT_EQ(detail::LoadTimes100(65535), 99u);  // the fraction is dropped
  EXPECT_EQ(detail::MemoryBytes(1000, 4096), 4096000u);
  EXPECT_EQ(detail::MemoryBytes(7, 1), 7u);
}

// --- the status file -----------------------------------------------------------------------

class ProcStatusTest : public testing::TempDirTest {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before anything reads it.
  void Write(const std::string& text) { std::ofstream(File("status"), std::ios::trunc) << text; }

  boost::unordered_map<std::string, std::string> Read(const std::string& text, bool* ok = nullptr) {
    Write(text);
    // The names in the map are the request: ReadProcStatus fills in values for these and adds no
    // others.
    boost::unordered_map<std::string, std::string> fields{{"VmRSS", ""}, {"VmSwap", ""}, {"Threads", ""}};
    bool result = ReadProcStatus(File("status").c_str(), fields);
    if (ok) *ok = result;
    return fields;
  }

  // Lines of names outside the map, together `bytes` long.
  static std::string Padding(size_t bytes) {
    // The repeated line has 12 bytes and the loop stops with fewer than 16 left, so the last line
    // makes up the rest with at least one x. For 2036 bytes that is 169 lines and a last one of 8
    // bytes. `bytes` must be at least 3, or the subtraction wraps around.
    std::string text;
    while (text.size() + 16 <= bytes) text += "Pad:\t123456\n";
    text += "P:" + std::string(bytes - text.size() - 3, 'x') + "\n";
    return text;
  }

  KeyPtr root_{new impl::RootKey()};
};

TEST_F(ProcStatusTest, ReadsTrimmedValuesOfTheRequestedNames) {
  bool ok = false;
  auto fields = Read("no colon here\n  VmRSS :\t  123456 kB  \nOther: 1\nThreads:17\nVmSwap:\n", &ok);
  EXPECT_TRUE(ok);
  // "Other" was in the file but not in the map, and it stays out.
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields["VmRSS"], "123456 kB");
  EXPECT_EQ(fields["Threads"], "17");
  EXPECT_EQ(fields["VmSwap"], "");
}

TEST_F(ProcStatusTest, OnlyTheFirst2048BytesCount) {
  // The limit cuts the VmSwap line: its value would read as a smaller number.
  std::string text = Padding(2036) + "VmSwap:\t123456 kB\nThreads: 3\n";  // "VmSwap:\t1234" fits
  auto fields = Read(text);
  // The padding and the 12 bytes of "VmSwap:\t1234" fill 2048 exactly. The line has no newline
  // within the limit, so it is dropped and not read as 1234.
  EXPECT_EQ(fields["VmSwap"], "");
  EXPECT_EQ(fields["Threads"], "");

  // A line that ends exactly at the limit is whole.
  std::string line = "Threads:\t17\n";
  // The newline of the Threads line is byte 2048, and VmRSS begins just past the limit.
  fields = Read(Padding(2048 - line.size()) + line + "VmRSS: 1 kB\n");
  EXPECT_EQ(fields["Threads"], "17");
  EXPECT_EQ(fields["VmRSS"], "");

  // A short file's last line needs no newline.
  EXPECT_EQ(Read("Threads: 4")["Threads"], "4");
}

TEST_F(ProcStatusTest, MissingOrEmptyFiles) {
  boost::unordered_map<std::string, std::string> fields{{"VmRSS", ""}};
  EXPECT_FALSE(ReadProcStatus(File("absent").c_str(), fields));
  // Starts as true, so the false below must come from the call.
  bool ok = true;
  Read("", &ok);
  EXPECT_FALSE(ok);
}

// The fields carry different numbers, so a value stored under the wrong key would show.
const char kFullStatus[] =
    "Name:\tagentd\n"
    "VmPeak:\t       2 mB\n"
    "VmSize:\t   10 kB\n"
    "VmHWM:\t 7 pages\n"
    "VmRSS:\t  123456 kB\n"
    "VmSwap:\t       5 kB\n"
    "Threads:\t17\n";

TEST_F(ProcStatusTest, MonitorRecordsEveryField) {
  Write(kFullStatus);
  CurrentProcessMonitor monitor(*root_, tags(), File("status"));
  monitor.Update();
  const std::string base = "/kova/proc/self/status/";
  EXPECT_EQ(Last(*root_, base + "vm/peak"), 2u << 20);
  EXPECT_EQ(Last(*root_, base + "vm/size"), 10u * 1024);
  EXPECT_EQ(Last(*root_, base + "vm/hwm"), 7u);
  EXPECT_EQ(Last(*root_, base + "vm/rss"), 123456u * 1024);
  EXPECT_EQ(Last(*root_, base + "vm/swap"), 5u * 1024);
  EXPECT_EQ(Last(*root_, base + "threads"), 17u);
  EXPECT_LE(Last(*root_, base + "uptime"), 5u);  // the file was just written
  // vm/rss needs the counter with sample statistics: the next test reads its sample count.
  EXPECT_EQ(CollectData(*root_, base + "vm/rss").type, UnitCounterT<uint64_t>::kTypeCode);
  EXPECT_EQ(CollectData(*root_, base + "vm/peak").type, SimpleUnitCounterT<uint64_t>::kTypeCode);
}

// The update takes the fields in a fixed order and stops at the first that fails, keeping what it
// has written so far. With VmSwap at -1 kB, vm/peak and vm/rss get their new values while vm/swap
// stays at 5 kB and threads at 17. With VmSize at -1 kB, vm/rss is not reached either.
TEST_F(ProcStatusTest, AFailingFieldStopsTheUpdate) {
  struct Case {
    const char* name;
    std::string text;
    bool rss_updated;
  } cases[] = {
      {"missing VmSwap", "VmPeak: 3 kB\nVmSize: 3 kB\nVmHWM: 3 kB\nVmRSS: 3 kB\nThreads: 2\n", true},
      {"negative VmSwap", "VmPeak: 3 kB\nVmSize: 3 kB\nVmHWM: 3 kB\nVmRSS: 3 kB\nVmSwap: -1 kB\nThreads: 2\n", true},
      {"VmSwap of 2^64 bytes",
       "VmPeak: 3 kB\nVmSize: 3 kB\nVmHWM: 3 kB\nVmRSS: 3 kB\nVmSwap: 18014398509481984 kB\nThreads: 2\n", true},
      {"negative VmSize", "VmPeak: 3 kB\nVmSize: -1 kB\nVmHWM: 3 kB\nVmRSS: 3 kB\nVmSwap: 1 kB\nThreads: 2\n", false},
  };
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  const std::string base = "/kova/proc/self/status/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that samples of the previous one do not count.
    KeyPtr root(new impl::RootKey());
    Write(kFullStatus);
    CurrentProcessMonitor monitor(*root, tags(), File("status"));
    monitor.Update();
    // Otherwise the sample of the first update would be counted too: vm/rss would give 2 in place
    // of 1, and threads 1 in place of 0.
    for (const char* path : {"vm/size", "vm/rss", "threads"}) Samples(*root, base + path);  // close the window
    Write(c.text);
    LogCapture capture;
    monitor.Update();
    EXPECT_EQ(Last(*root, base + "vm/peak"), 3u * 1024);
    EXPECT_EQ(Samples(*root, base + "vm/rss"), c.rss_updated ? 1u : 0u);
    EXPECT_EQ(Last(*root, base + "vm/swap"), 5u * 1024);  // kept from the first update
    EXPECT_EQ(Samples(*root, base + "threads"), 0u);
    EXPECT_EQ(Last(*root, base + "threads"), 17u);
    // Must be an ASSERT, since the next line follows the pointer that FindText returns.
    ASSERT_EQ(capture.CountText("CurrentProcessMonitor: failed to parse '" + File("status") + "' - "), 1u);
    EXPECT_EQ(capture.FindText("failed to parse")->level, kova::log_level::kDebug);
  }
}

TEST_F(ProcStatusTest, UnreadableStatusIsLogged) {
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  LogCapture capture;
  CurrentProcessMonitor monitor(*root_, tags(), File("absent"));
  monitor.Update();
  EXPECT_TRUE(capture.FindText("CurrentProcessMonitor: failed to get status of '" + File("absent") +
                               "': 2-No such file or directory"));
  // An absent file already fails when its status is asked for; an empty one gets past that and
  // fails in the reading, with the other message.
  Write("");
  CurrentProcessMonitor empty(*root_, tags(), File("status"));
  empty.Update();
  EXPECT_TRUE(capture.FindText("CurrentProcessMonitor: failed to open and read '" + File("status") + "'!"));
}

// --- live values ---------------------------------------------------------------------------

TEST(LiveMonitorTest, SystemInfoMatchesProc) {
  KeyPtr root(new impl::RootKey());
  SystemInfoMonitor monitor(*root, tags());
  // Both read the kernel's averages, which move every 5 s; compare readings taken together.
  bool matched = false;
  double load = 0, value = 0;
  // Up to 59 pauses of 100 ms make 5.9 s, which spans at least one move of the averages.
  for (int attempt = 0; attempt < 60 && !matched; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    monitor.Update();
    std::ifstream in("/proc/loadavg");
    in >> load;
    value = static_cast<double>(Last(*root, "/kova/system/info/load/1m-avg"));
    // The monitor's value is in whole hundredths and /proc/loadavg has two decimals, so the two
    // may round apart by one: 0.75 accepts 74 to 76.
    matched = value >= load * 100 - 1 && value <= load * 100 + 1;
  }
  EXPECT_TRUE(matched) << value << " vs " << load;
  EXPECT_EQ(Last(*root, "/kova/system/info/memory/total"), ProcField("/proc/meminfo", "MemTotal"));
  EXPECT_EQ(Last(*root, "/kova/system/info/swap/total"), ProcField("/proc/meminfo", "SwapTotal"));
  EXPECT_GT(Last(*root, "/kova/system/info/procs"), 0u);
  EXPECT_GT(Last(*root, "/kova/system/info/uptime"), 0u);
  // These move between two readings, so the test asks only that a value was stored.
  for (const char* path : {"load/5m-avg", "load/15m-avg", "memory/free", "memory/share", "memory/buffer",
                           "swap/free"}) {
    EXPECT_NE(Last(*root, std::string("/kova/system/info/") + path), kUnset) << path;
  }
}

TEST(LiveMonitorTest, FileSystemsMatchStat) {
  KeyPtr root(new impl::RootKey());
  FileSystemMonitor monitor({"/", "/tmp"}, *root, tags());
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {{"/", "/kova/system/fs"}, {"/tmp", "/kova/system/fs/tmp"}};
  struct Stat {
    uint64_t blocks = 0, available = 0, size = 0;
  };
  // Gives the total blocks, the blocks available to ordinary users and the size of the blocks
  // counted. If the command fails, size stays 0 and the ASSERT_GT below ends the test.
  auto stat_of = [](const char* path) {
    std::istringstream out(Command(std::string("stat -f -c '%b %a %S' ") + path));
    Stat st;
    out >> st.blocks >> st.available >> st.size;
    return st;
  };
  // Other processes write to these file systems while the test runs: bracket the monitor's
  // reading between two of stat's.
  Stat before[2] = {stat_of(cases[0].path), stat_of(cases[1].path)};
  monitor.Update();
  Stat after[2] = {stat_of(cases[0].path), stat_of(cases[1].path)};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    ASSERT_GT(before[i].size, 0u);
    EXPECT_EQ(Last(*root, std::string(c.key) + "/capacity"), before[i].blocks * before[i].size);
    const double low = static_cast<double>(std::min(before[i].available, after[i].available) * before[i].size);
    const double high = static_cast<double>(std::max(before[i].available, after[i].available) * before[i].size);
    const double got = static_cast<double>(Last(*root, std::string(c.key) + "/available"));
    // Space may be taken and given back between the two stat calls, which the bracket cannot see;
    // one percent and one byte on either side allow for it.
    EXPECT_GE(got, low - low / 100 - 1);
    EXPECT_LE(got, high + high / 100 + 1);
    // Free space also includes the blocks reserved for root, so it is never below the available
    // space. Both values come from the same Update().
    EXPECT_GE(Last(*root, std::string(c.key) + "/free"), Last(*root, std::string(c.key) + "/available"));
  }
}

TEST(LiveMonitorTest, MissingPathIsLoggedAtEveryUpdate) {
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  KeyPtr root(new impl::RootKey());
  // The missing path stands first, so the capacity of "/" at the end also shows that a failure
  // does not stop the loop over the paths.
  FileSystemMonitor monitor({"/kova-no-such-dir/x", "/"}, *root, tags());
  LogCapture capture;
  monitor.Update();
  monitor.Update();
  EXPECT_EQ(capture.CountText("FileSystemMonitor: failed to get space info for '/kova-no-such-dir/x': 2-"), 2u);
  // The counter exists and reads 0, not kUnset, although no reading of this path succeeded.
  EXPECT_EQ(Last(*root, "/kova/system/fs/kova-no-such-dir/x/capacity"), 0u);
  EXPECT_GT(Last(*root, "/kova/system/fs/capacity"), 0u);
}

TEST(LiveMonitorTest, PathsNamingOneKeyShareItsCounters) {
  KeyPtr root(new impl::RootKey());
  // The three spellings lead to one key. "/" is left out because its own values lie directly below
  // fs and would add to the number of children.
  FileSystemMonitor monitor({"/tmp", "tmp", "//tmp/"}, *root, tags());
  monitor.Update();
  EXPECT_GT(Last(*root, "/kova/system/fs/tmp/capacity"), 0u);
  std::vector<KeyPtr> children;
  root->key("/kova/system/fs")->children(&children);
  EXPECT_EQ(children.size(), 1u);
}

TEST(LiveMonitorTest, ProcessStatusMatchesProc) {
  KeyPtr root(new impl::RootKey());
  CurrentProcessMonitor monitor(*root, tags());
  monitor.Update();
  size_t tasks = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // The kernel keeps one directory per thread here; the names with a dot are the entries "."
      // and "..".
      if (entry->d_name[0] != '.') ++tasks;
    }
    closedir(dir);
  }
  EXPECT_EQ(Last(*root, "/kova/proc/self/status/threads"), tasks);
  const double rss = static_cast<double>(ProcField("/proc/self/status", "VmRSS"));
  EXPECT_NEAR(static_cast<double>(Last(*root, "/kova/proc/self/status/vm/rss")), rss, rss / 10);
  // The peak is the highest size so far, and both come from the same reading of the file.
  EXPECT_GE(Last(*root, "/kova/proc/self/status/vm/peak"), Last(*root, "/kova/proc/self/status/vm/size"));
  EXPECT_NE(Last(*root, "/kova/proc/self/status/vm/swap"), kUnset);
}

TEST(LiveMonitorTest, TagsPutTheValuesOnInstances) {
  KeyPtr root(new impl::RootKey());
  SystemInfoMonitor monitor(*root, tags("host", "a/b"));
  monitor.Update();
  KeyPtr instance = root->key("/kova/system/info/procs")->instance("host=a/b");
  // Last() finds plain keys by path, so the instance is collected by hand; this has to happen
  // before ClosedData reads the result.
  testing::MetricKeyTestPeer::collect(*instance);
  EXPECT_GT(testing::ClosedData(*instance).value_last.value_or(0), 0u);
  EXPECT_EQ(testing::ClosedData(*instance).tags, "host=a\\b");
}

}  // namespace
}  // namespace metrics
}  // namespace kova

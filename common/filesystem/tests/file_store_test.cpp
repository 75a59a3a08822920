/*
 * Runs a FileStore over real files in a temporary directory and checks which of them survive and
 * what the store logs. Calls go through a fake file system that can fail chosen operations and
 * invent the free space, so error paths need no special disk. The store scans and trims while it
 * is being constructed, so a test sets up its files, failures and limits first and then looks at
 * the disk. The last tests cover the options alone: parsing from a property tree, validity and
 * text.
 */
#include "common/filesystem/file_store.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/log.h"
#include "testing/common/fake_filesystem.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace filesystem {
namespace {

using testing::FakeFileSystem;
using testing::LogCapture;
using testing::ScopedLogLevel;
using Op = FakeFileSystem::Op;

constexpr time_t kBase = 1000000000;  // 2001-09-09T01:46:40

// Age drives the order of removal, so the files get fixed times. Trace level is set because
// several tests look for low-level log lines.
class FileStoreTest : public testing::TempDirTest {
 protected:
  FileStoreTest() {
    // Plenty of free space unless a test says otherwise, whatever the machine's disk holds.
    fs_.SetSpace([](const path_t&) { return Space(uint64_t{1} << 40); });
  }

  static boost::optional<boost::filesystem::space_info> Space(uint64_t available) {
    boost::filesystem::space_info info{};
    info.capacity = info.free = info.available = available;
    return info;
  }

  // Writes `name` with `size` bytes, last written at kBase + age_rank * 100.
  void MakeFile(const std::string& name, size_t size, int age_rank) {
    // The temporary stream closes at the end of this statement. A stream still open here could
    // write its buffer after utimes and move the time to now.
    std::ofstream(File(name), std::ios::binary) << std::string(size, 'x');
    timeval times[2] = {{kBase + age_rank * 100, 0}, {kBase + age_rank * 100, 0}};
    ASSERT_EQ(utimes(File(name).c_str(), times), 0);
  }

  bool OnDisk(const std::string& name) const { return boost::filesystem::exists(File(name)); }

  FileStore::Options Opts() const {
    FileStore::Options o{path_t(dir())};
    o.min_free_space = 0;
    return o;
  }

  FakeFileSystem fs_;
  LogCapture capture_;
  ScopedLogLevel level_{core::library_log_level, log_level::kTrace};
};

TEST_F(FileStoreTest, CountsOnlyRegularFilesWithThePrefix) {
  MakeFile("metrics_1.txt", 10, 0);
  MakeFile("other.txt", 10, 1);
  boost::filesystem::create_directory(File("metrics_dir"));
  boost::filesystem::create_directory(File("subdir"));
  FileStore::Options o = Opts();
  o.prefix = "metrics_";
  o.max_files = 1;
  {
    FileStore store(o, fs_);
    EXPECT_TRUE(capture_.FindText("Scan - found 1 file(s), oldest 'metrics_1.txt' @ 2001-09-09T01:46:40"));
    EXPECT_TRUE(capture_.FindText("Scan - file 'other.txt' does not have the prefix 'metrics_'"));
    EXPECT_TRUE(capture_.FindText("Scan - not a file 'metrics_dir'"));
    EXPECT_TRUE(store.CheckLimits());
  }
  // With no room at all, everything of the store goes, and nothing else.
  o.max_files = 0;
  // IsValid rejects options with max_files 0, yet the constructor accepts them and trims down to
  // nothing.
  FileStore store(o, fs_);
  EXPECT_FALSE(OnDisk("metrics_1.txt"));
  EXPECT_TRUE(OnDisk("other.txt"));
  EXPECT_TRUE(OnDisk("metrics_dir"));
  EXPECT_TRUE(OnDisk("subdir"));
}

TEST_F(FileStoreTest, ConstructionRemovesTheOldestFilesOverTheCount) {
  // Written in an order unrelated to their age, so the scan must sort.
  const int ranks[] = {3, 0, 4, 1, 2};
  for (int i = 0; i < 5; ++i) MakeFile("f" + std::to_string(ranks[i]), 5, ranks[i]);
  FileStore::Options o = Opts();
  o.max_files = 3;
  FileStore store(o, fs_);
  EXPECT_FALSE(OnDisk("f0"));
  EXPECT_FALSE(OnDisk("f1"));
  EXPECT_TRUE(OnDisk("f2"));
  EXPECT_TRUE(OnDisk("f3"));
  EXPECT_TRUE(OnDisk("f4"));
  const std::string name = "FileStore[" + dir() + "]";
  EXPECT_TRUE(capture_.FindText(name + " CheckLimits - OUT: num files 5 > max 3, total size 25 B < max 1.0 GiB, "
                                       "fs free space 1.0 TiB > min 0 B"));
  EXPECT_TRUE(capture_.FindText(name + " Trim - done"));
  EXPECT_TRUE(capture_.FindText(name + " CheckLimits - OK: num files 3 = max 3"));
  EXPECT_FALSE(capture_.FindTag("errorCode:CMN50"));
  EXPECT_TRUE(store.CheckLimits());
}

// 400 bytes are over the limit of 250. Without f0 there are 300, still too many; without f1 there
// are 200, and the trim stops.
TEST_F(FileStoreTest, TotalSizeLimitRemovesOldestFirst) {
  for (int i = 0; i < 4; ++i) MakeFile("f" + std::to_string(i), 100, i);
  FileStore::Options o = Opts();
  o.max_size = 250;
  FileStore store(o, fs_);
  EXPECT_FALSE(OnDisk("f0"));
  EXPECT_FALSE(OnDisk("f1"));
  EXPECT_TRUE(OnDisk("f2"));
  EXPECT_TRUE(OnDisk("f3"));
}

TEST_F(FileStoreTest, FileRemovedBehindTheStoresBackCountsAsRemoved) {
  for (int i = 0; i < 5; ++i) MakeFile("f" + std::to_string(i), 1, i);
  FileStore::Options o = Opts();
  o.max_files = 5;
  FileStore store(o, fs_);
  ASSERT_TRUE(OnDisk("f0"));
  // Deleted directly, so the store still holds a record of f0. Storing f5 makes six records
  // against a limit of five; the trim takes f0 first, finds it gone and drops the record, which
  // brings the count back to five without touching f1.
  boost::filesystem::remove(File("f0"));
  MakeFile("f5", 1, 5);
  store.Store("f5");
  EXPECT_TRUE(OnDisk("f1"));  // the vanished f0 made the room
  EXPECT_TRUE(capture_.FindText("Trim - done"));
  EXPECT_FALSE(capture_.FindTag("errorCode:CMN50"));
}

TEST_F(FileStoreTest, UnremovableFileStaysAndTheNextOldestGoes) {
  for (int i = 0; i < 5; ++i) MakeFile("f" + std::to_string(i), 1, i);
  // The failure stays in force for the whole test, so the store cannot delete f0. The trim passes
  // over it and removes f1 and f2, which leaves f0, f3 and f4: three files, as allowed.
  fs_.Fail(Op::kRemove, File("f0"), boost::system::error_code(EACCES, boost::system::system_category()));
  FileStore::Options o = Opts();
  o.max_files = 3;
  FileStore store(o, fs_);
  EXPECT_TRUE(OnDisk("f0"));
  EXPECT_FALSE(OnDisk("f1"));
  EXPECT_FALSE(OnDisk("f2"));
  EXPECT_TRUE(OnDisk("f3"));
  auto failure = capture_.FindTag("errorCode:CMN50");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->level, log_level::kError);
  EXPECT_EQ(failure->text, "FileStore[" + dir() + "] Trim - failed to remove file 'f0': 13-Permission denied");
  EXPECT_TRUE(capture_.FindText("Trim - done"));

  // The record of f0 stayed: the next trim tries it again before the newer files.
  capture_.Clear();
  MakeFile("f5", 1, 5);
  store.Store("f5");
  // Four records (f0, f3, f4, f5) are one too many. f0 fails again, once, and f3 goes in its
  // place. The capture was cleared before, so the count is of this trim alone.
  EXPECT_EQ(capture_.CountText("failed to remove file 'f0'"), 1u);
  EXPECT_FALSE(OnDisk("f3"));
  EXPECT_TRUE(OnDisk("f4"));
}

// Both oldest files refuse to go, so the trim works its way up to the newest and removes even
// that. Two files remain against a limit of one, which is reported as an error and leaves
// CheckLimits false.
TEST_F(FileStoreTest, TrimIsIncompleteWhenNothingRemovableIsLeft) {
  for (int i = 0; i < 3; ++i) MakeFile("f" + std::to_string(i), 1, i);
  fs_.Fail(Op::kRemove, File("f0"), EACCES);
  fs_.Fail(Op::kRemove, File("f1"), EACCES);
  FileStore::Options o = Opts();
  o.max_files = 1;
  FileStore store(o, fs_);
  EXPECT_TRUE(OnDisk("f0"));
  EXPECT_TRUE(OnDisk("f1"));
  EXPECT_FALSE(OnDisk("f2"));
  auto incomplete = capture_.FindText("Trim - incomplete");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->level, log_level::kError);
  EXPECT_EQ(incomplete->tag, "errorCode:CMN50");
  EXPECT_EQ(capture_.CountText("Trim - failed to remove file"), 2u);
  EXPECT_FALSE(store.CheckLimits());
}

TEST_F(FileStoreTest, LowFreeSpaceRemovesOldestUntilEnoughIsAvailable) {
  for (int i = 0; i < 5; ++i) MakeFile("f" + std::to_string(i), 300, i);
  // A small disk: 2000 bytes minus what the directory holds.
  fs_.SetSpace([this](const path_t&) {
    // Summed afresh on each call, so a removal shows up as free space at once. Five files of 300
    // leave 500 free; without f0 it is 800, without f1 1100, which meets the minimum of 1000.
    uint64_t used = 0;
    for (const auto& e : boost::filesystem::directory_iterator(dir())) used += boost::filesystem::file_size(e.path());
    return Space(2000 - used);
  });
  FileStore::Options o = Opts();
  o.min_free_space = 1000;
  FileStore store(o, fs_);
  EXPECT_FALSE(OnDisk("f0"));
  EXPECT_FALSE(OnDisk("f1"));
  EXPECT_TRUE(OnDisk("f2"));
  EXPECT_TRUE(capture_.FindText("fs free space 500 B < min 1000 B"));
  EXPECT_TRUE(capture_.FindText("Trim - done"));
  EXPECT_TRUE(store.CheckLimits());
}

TEST_F(FileStoreTest, UnreadableFreeSpaceLeavesCountAndSizeToDecide) {
  for (int i = 0; i < 5; ++i) MakeFile("f" + std::to_string(i), 1, i);
  // An empty result means the space is unknown. It must not count as too little, or the trim would
  // delete all five files chasing a minimum it could not confirm.
  fs_.SetSpace([](const path_t&) { return boost::optional<boost::filesystem::space_info>(); });
  FileStore::Options o = Opts();
  o.min_free_space = uint64_t{1} << 50;  // would never hold
  o.max_files = 2;
  FileStore store(o, fs_);
  EXPECT_FALSE(OnDisk("f2"));
  EXPECT_TRUE(OnDisk("f3"));
  EXPECT_TRUE(capture_.FindText("Trim - done"));
  EXPECT_FALSE(capture_.FindText("Trim - incomplete"));
  const std::string line = "FileStore[" + dir() + "] Couldn't get info on free space for '" + dir() + "'";
  // Per trim: a warning the first time, debug lines after (the check before and after the trim warn too).
  int warnings = 0, debugs = 0;
  for (const auto& m : capture_.Messages()) {
    if (m.text != line) continue;
    warnings += m.level == log_level::kWarning;
    debugs += m.level == log_level::kDebug;
  }
  // Five reads: the checks before and after the trim give one warning each, and the trim reads the
  // space three times while f0, f1 and f2 go, one warning and two debug lines.
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(debugs, 2);
}

TEST_F(FileStoreTest, StoreAddsTheNewestFileAndTrims) {
  FileStore::Options o = Opts();
  o.prefix = "m_";
  o.max_files = 2;
  MakeFile("m_0", 1, 0);
  MakeFile("m_1", 1, 1);
  FileStore store(o, fs_);

  // A name without the prefix changes nothing and does not trim.
  MakeFile("x_2", 1, 2);
  // Checking the limits reads the free space, so an unchanged call count shows that no trim ran.
  size_t space_calls = fs_.CountCalls(Op::kSpace);
  store.Store("x_2");
  EXPECT_EQ(fs_.CountCalls(Op::kSpace), space_calls);
  EXPECT_TRUE(capture_.FindText("Store - file 'x_2' does not have the prefix 'm_'"));

  // A missing file is skipped, but the trim still runs.
  store.Store("m_missing");
  EXPECT_TRUE(capture_.FindText("Store - skipping file '" + File("m_missing") + "': 2-No such file or directory"));
  EXPECT_GT(fs_.CountCalls(Op::kSpace), space_calls);

  // Stored as newest whatever its time: the oldest of the listed ones goes. A full path in the
  // store's directory works as a bare name.
  MakeFile("m_old", 1, -5);
  store.Store(File("m_old"));
  EXPECT_FALSE(OnDisk("m_0"));
  EXPECT_TRUE(OnDisk("m_1"));
  EXPECT_TRUE(OnDisk("m_old"));
  EXPECT_TRUE(OnDisk("x_2"));
}

TEST_F(FileStoreTest, MissingDirectoryGivesAnEmptyStoreAndIsNotCreated) {
  FileStore::Options o = Opts();
  o.path = File("absent");
  FileStore store(o, fs_);
  EXPECT_TRUE(capture_.FindText("Scan - directory does not exist"));
  EXPECT_FALSE(capture_.FindText("CheckLimits"));
  EXPECT_FALSE(OnDisk("absent"));
  EXPECT_TRUE(store.CheckLimits());

  // A regular file where the directory should be reads the same.
  MakeFile("plain", 1, 0);
  o.path = File("plain");
  FileStore on_file(o, fs_);
  EXPECT_TRUE(OnDisk("plain"));
}

TEST_F(FileStoreTest, UnreadableDirectoryThrowsOutOfTheConstructor) {
  MakeFile("f", 1, 0);
  fs_.FailWalk(dir());
  EXPECT_THROW(FileStore(Opts(), fs_), boost::filesystem::filesystem_error);
  fs_.Fail(Op::kDirectoryExists, dir(), EACCES);
  EXPECT_THROW(FileStore(Opts(), fs_), std::runtime_error);
}

TEST_F(FileStoreTest, UnreadableSizeOrTimeSkipsTheFile) {
  MakeFile("a", 1, 0);
  MakeFile("b", 1, 1);
  MakeFile("c", 1, 2);
  // The two files fail at different reads, the size of a and the time of b. Were either of them
  // listed, two files would exceed the limit of one and something would be deleted.
  fs_.Fail(Op::kFileSize, File("a"), EIO);
  fs_.Fail(Op::kLastWriteTime, File("b"), EIO);
  FileStore::Options o = Opts();
  o.max_files = 1;
  FileStore store(o, fs_);
  EXPECT_TRUE(capture_.FindText("Failed to get info for file '" + File("a") + "': 5-Input/output error"));
  EXPECT_TRUE(capture_.FindText("Scan - skipping file '" + File("b") + "': 5-Input/output error"));
  // Only c is listed, and alone it is within the limit.
  EXPECT_TRUE(OnDisk("a"));
  EXPECT_TRUE(OnDisk("b"));
  EXPECT_TRUE(OnDisk("c"));
  EXPECT_TRUE(store.CheckLimits());
}

// ---------------------------------------------------------------------------------------------
// Options

TEST(FileStoreOptionsTest, FromATree) {
  boost::property_tree::ptree tree;
  tree.put("path", "/var/log/m");
  FileStore::Options only_path(tree);
  EXPECT_EQ(only_path.path, "/var/log/m");
  EXPECT_EQ(only_path.prefix, "");
  EXPECT_EQ(only_path.min_free_space, 1073741824u);
  EXPECT_EQ(only_path.max_size, 1073741824u);
  EXPECT_EQ(only_path.max_files, 1000u);

  // Units are powers of 1024: 10 mib is 10 * 1048576. Blanks around a number are dropped, but the
  // prefix is kept as written, trailing blank included.
  tree.put("max_size", "10 mib");
  tree.put("min_free_space", "2 gib");
  tree.put("max_files", " 12 ");
  tree.put("prefix", "metrics_ ");
  FileStore::Options full(tree);
  EXPECT_EQ(full.max_size, 10485760u);
  EXPECT_EQ(full.min_free_space, 2147483648u);
  EXPECT_EQ(full.max_files, 12u);
  EXPECT_EQ(full.prefix, "metrics_ ");

  // A limit that cannot be parsed falls back to its default and does not throw, unlike the path.
  tree.put("max_size", "10 xb");
  tree.put("min_free_space", "");
  tree.put("max_files", "ten");
  FileStore::Options bad(tree);
  EXPECT_EQ(bad.max_size, 1073741824u);
  EXPECT_EQ(bad.min_free_space, 1073741824u);
  EXPECT_EQ(bad.max_files, 1000u);

  tree.put("path", "\"/var/log/a b\"");
  EXPECT_EQ(FileStore::Options(tree).path, "/var/log/a b");
}

TEST(FileStoreOptionsTest, BadPathInATree) {
  boost::property_tree::ptree tree;
  tree.put("max_size", "1 mib");
  // Braces are required: written with parentheses, the statement would declare a variable named
  // tree instead of parsing the tree.
  EXPECT_THROW(FileStore::Options{tree}, boost::property_tree::ptree_bad_path);
  // Unquoted, the path ends at the blank and the rest is left over, which makes the value bad data
  // rather than a missing key.
  tree.put("path", "a b");
  EXPECT_THROW(FileStore::Options{tree}, boost::property_tree::ptree_bad_data);
  tree.put("path", "");
  EXPECT_THROW(FileStore::Options{tree}, boost::property_tree::ptree_bad_data);
}

TEST(FileStoreOptionsTest, ValidityAndText) {
  FileStore::Options d(path_t("/d"));
  EXPECT_EQ(d.ToString(), "{ path: '/d', min_free_space: 1.0 GiB, max_size: 1.0 GiB, max_files: 1000 }");
  EXPECT_TRUE(d.IsValid());
  // Zero free space and an empty prefix switch their conditions off and are valid; a limit of 0
  // for size or count, or an empty path, is not.
  d.min_free_space = 0;
  d.prefix = "";
  EXPECT_TRUE(d.IsValid());
  FileStore::Options no_size = d;
  no_size.max_size = 0;
  EXPECT_FALSE(no_size.IsValid());
  FileStore::Options no_files = d;
  no_files.max_files = 0;
  EXPECT_FALSE(no_files.IsValid());
  EXPECT_FALSE(FileStore::Options(path_t()).IsValid());
}

}  // namespace
}  // namespace filesystem
}  // namespace kova

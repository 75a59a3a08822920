/*
 * Checks how RotatingFile splits a stream of writes into files inside a FileStore's directory. A
 * write opens a file when none is open, and a file is finished when it reaches the size limit,
 * when a write would pass it, when a write fails, or on close and destruction; the finished file
 * is then handed to the store, which trims. File names depend on the clock, so the tests compare
 * contents and count the store's log lines. Option parsing and the combined FileRotation come
 * last, after a test with several writing threads.
 */
#include "common/filesystem/rotating_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/errc.hpp>

#include "common/log.h"
#include "common/string_format.h"
#include "testing/common/fake_filesystem.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace filesystem {
namespace {

using testing::FakeFileSystem;
using testing::LogCapture;
using testing::ScopedLogLevel;

cbyte_array_view Bytes(const std::string& s) {
  return cbyte_array_view(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string ReadAll(const path_t& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RotatingFileTest : public testing::TempDirTest {
 protected:
  RotatingFileTest() {
    fs_.SetSpace([](const path_t&) {
      boost::filesystem::space_info info{};
      info.capacity = info.free = info.available = uint64_t{1} << 40;
      return boost::optional<boost::filesystem::space_info>(info);
    });
  }

  // A store over <temp>/store and a rotating file "out.txt" with the given size limit.
  void Make(uint64_t max_size, const std::string& filename = "out.txt") {
    FileStore::Options so{path_t(StoreDir())};
    so.min_free_space = 0;
    store_.reset(new FileStore(so, fs_));
    RotatingFile::Options ro{path_t(filename)};
    ro.rotation_policy.max_size = max_size;
    file_.reset(new RotatingFile(ro, *store_, fs_));
  }

  std::string StoreDir() const { return File("store"); }

  // name -> contents of every file in the store's directory.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    // The directory normally appears with the first write; before that, iterating over it would
    // throw.
    if (!boost::filesystem::is_directory(StoreDir())) return files;
    for (const auto& e : boost::filesystem::directory_iterator(StoreDir())) {
      files[e.path().filename().string()] = ReadAll(e.path());
    }
    return files;
  }

  std::multiset<std::string> Contents() const {
    std::multiset<std::string> contents;
    for (const auto& f : Files()) contents.insert(f.second);
    return contents;
  }

  // The store logs a line for each file handed to it, so the count equals the number of finished
  // files.
  size_t StoreCalls() const { return capture_.CountText("FileStore[" + StoreDir() + "] Store '"); }

  FakeFileSystem fs_;
  LogCapture capture_;
  ScopedLogLevel level_{core::library_log_level, log_level::kTrace};
  // Declared before file_ and so destroyed after it: the destructor of RotatingFile may still hand
  // its last file to the store.
  std::unique_ptr<FileStore> store_;
  std::unique_ptr<RotatingFile> file_;
};

// 8 bytes are in the file and 4 more would make 12, over the limit of 10, so the file is finished
// before the write and the chunk is not split across two.
TEST_F(RotatingFileTest, WriteThatWouldPassTheLimitStartsTheNextFile) {
  Make(10);
  boost::system::error_code ec;
  EXPECT_EQ(file_->Write(Bytes("aaaa"), ec), 4u);
  EXPECT_EQ(file_->Write(Bytes("bbbb"), ec), 4u);
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_EQ(file_->Write(Bytes("cccc"), ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_TRUE(capture_.FindText("RotatingFile[out.txt] Write: 8 B + 4 B > 10 B"));
  file_->Close(ec);
  EXPECT_EQ(Contents(), (std::multiset<std::string>{"aaaabbbb", "cccc"}));
  const std::regex name(R"(out_[0-9]+(\+[0-9]{3})?\.txt)");
  for (const auto& f : Files()) EXPECT_TRUE(std::regex_match(f.first, name)) << f.first;
}

// 5 + 5 bytes reach the limit of 10 and the file is finished at once, not at the next write. That
// is why IsOpen is false until "c" opens a new one.
TEST_F(RotatingFileTest, FileReachingTheLimitExactlyIsFinishedByThatWrite) {
  Make(10);
  boost::system::error_code ec;
  file_->Write(Bytes("aaaaa"), ec);
  file_->Write(Bytes("bbbbb"), ec);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_FALSE(file_->IsOpen());
  file_->Write(Bytes("c"), ec);
  EXPECT_TRUE(file_->IsOpen());
  file_->Close(ec);
  EXPECT_EQ(Contents(), (std::multiset<std::string>{"aaaaabbbbb", "c"}));
}

// The limit decides when a file ends, not how big a write may be: 25 bytes stay together, and the
// file is finished right after.
TEST_F(RotatingFileTest, WriteLargerThanTheLimitLandsWholeInOneFile) {
  Make(10);
  const std::string big(25, 'z');
  boost::system::error_code ec;
  EXPECT_EQ(file_->Write(Bytes(big), ec), 25u);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_FALSE(file_->IsOpen());
  EXPECT_EQ(Contents(), (std::multiset<std::string>{big}));
}

TEST_F(RotatingFileTest, OpensLazilyAndCloseFinishesTheFile) {
  Make(1000);
  boost::system::error_code ec;
  // Open records the mode and touches nothing on disk, so its error code stays clear; directory
  // and file come with the first write.
  file_->Open(std::ios_base::out | std::ios_base::binary | std::ios_base::trunc, ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(boost::filesystem::exists(StoreDir()));
  EXPECT_FALSE(file_->IsOpen());
  file_->Close(ec);  // nothing written: the store hears nothing
  EXPECT_EQ(StoreCalls(), 0u);

  EXPECT_EQ(file_->Write(Bytes("one"), ec), 3u);
  EXPECT_TRUE(boost::filesystem::is_directory(StoreDir()));
  EXPECT_TRUE(file_->IsOpen());
  EXPECT_TRUE(file_->IsGood());
  file_->Flush(ec);
  EXPECT_EQ(Contents(), (std::multiset<std::string>{"one"}));
  file_->Close(ec);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_FALSE(file_->IsOpen());

  file_->Write(Bytes("two"), ec);
  file_.reset();  // the destructor finishes the second file
  EXPECT_EQ(StoreCalls(), 2u);
  EXPECT_EQ(Contents(), (std::multiset<std::string>{"one", "two"}));
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(RotatingFileTest, UnsupportedOpenModeFailsEveryWrite) {
  Make(1000);
  boost::system::error_code ec;
  file_->Open(std::ios_base::out | std::ios_base::app, ec);
  EXPECT_TRUE(capture_.FindText("RotatingFile[out.txt] Open: saving openmode x11"));
  for (int i = 0; i < 3; ++i) {
    // The mode is first tried at the write, and again at the next one, so the same refusal has to
    // come back each time.
    ec.clear();
    EXPECT_EQ(file_->Write(Bytes("x"), ec), 0u);
    EXPECT_EQ(ec.value(), 25);
  }
  EXPECT_TRUE(Files().empty());
  // A supported mode saved later works with the same, still unused name.
  file_->Open(File::OPENMODE_OUT_BINARY_TRUNCATE, ec);
  ec.clear();
  EXPECT_EQ(file_->Write(Bytes("x"), ec), 1u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(RotatingFileTest, FailedWriteFinishesThePartialFile) {
  Make(1000);
  // The fake lets 6 bytes through: "abcd" takes four and "efgh" gets two in. The partial file
  // "abcdef" is finished all the same, so the store knows it and the next write starts a new file.
  fs_.LimitWrites("", 6);
  boost::system::error_code ec;
  EXPECT_EQ(file_->Write(Bytes("abcd"), ec), 4u);
  EXPECT_EQ(file_->Write(Bytes("efgh"), ec), 2u);
  EXPECT_EQ(ec, boost::system::errc::no_space_on_device);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_FALSE(file_->IsOpen());
  EXPECT_TRUE(capture_.FindText("Write: failed to write to file '"));
  fs_.LimitWrites("", 1000);
  ec.clear();
  EXPECT_EQ(file_->Write(Bytes("ijkl"), ec), 4u);
  EXPECT_FALSE(ec);
  file_->Close(ec);
  EXPECT_EQ(Contents(), (std::multiset<std::string>{"abcdef", "ijkl"}));
}

TEST_F(RotatingFileTest, ExistingNamesAreSkipped) {
  Make(1000);
  boost::filesystem::create_directories(StoreDir());
  // Occupy the names of this second and the next, in case the clock turns meanwhile.
  const time_t now = time(nullptr);
  for (time_t t : {now, now + 1}) {
    for (const char* suffix : {"", "+001"}) {
      std::ofstream(StoreDir() + string_format("/out_%ld%s.txt", static_cast<long>(t), suffix)) << "taken";
    }
  }
  boost::system::error_code ec;
  // With the plain name and +001 taken for both seconds, the writer must try a third name
  // whichever second it runs in. The four occupied files have to keep their content.
  EXPECT_EQ(file_->Write(Bytes("mine"), ec), 4u);
  file_->Close(ec);
  auto files = Files();
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(Contents().count("taken"), 4u);
  EXPECT_EQ(Contents().count("mine"), 1u);
}

TEST_F(RotatingFileTest, DirectoryPartOfTheConfiguredNameIsIgnored) {
  Make(1000, "../../kova-rotating-escape.log");
  boost::system::error_code ec;
  EXPECT_EQ(file_->Write(Bytes("x"), ec), 1u);
  file_->Close(ec);
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files.begin()->first, std::regex(R"(kova-rotating-escape_[0-9]+\.log)")));
  // The configured name, resolved from the store's directory, would lead to the parent of the
  // temporary directory, so that is where a stray file would show up.
  for (const auto& e : boost::filesystem::directory_iterator(boost::filesystem::path(dir()).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("kova-rotating-escape"), std::string::npos) << e.path();
  }
}

TEST_F(RotatingFileTest, StorePathThatIsARegularFileFailsTheWrite) {
  std::ofstream(StoreDir()) << "file";
  Make(1000);
  boost::system::error_code ec;
  // The store accepts a path that is a regular file and stays empty, so the failure comes out at
  // the first write, when the directory cannot be created.
  EXPECT_EQ(file_->Write(Bytes("x"), ec), 0u);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(capture_.FindText("RotatingFile[out.txt] Write: failed to create directories: "));
  EXPECT_EQ(ReadAll(StoreDir()), "file");
}

TEST_F(RotatingFileTest, ThrowingFormsRaiseTheFailure) {
  Make(1000);
  file_->Open(std::ios_base::out | std::ios_base::app);  // recording a mode never fails
  EXPECT_THROW(file_->Write(Bytes("x")), std::runtime_error);
}

TEST(RotatingFileConcurrencyTest, ConcurrentWritersLoseNoBytes) {
  testing::TempDir temp;
  std::unique_ptr<FileSystem> fs(make_filesystem());
  FileStore::Options so{path_t(temp.File("store"))};
  so.min_free_space = 0;
  // Limits far above what the test writes: a trim that deleted a file would look like lost bytes.
  so.max_files = 100000;
  so.max_size = uint64_t{1} << 40;
  boost::filesystem::create_directories(so.path);
  FileStore store(so, *fs);
  RotatingFile::Options ro{path_t("records.txt")};
  // A record has 9 bytes, so 1820 of them (16380 bytes) fit a file of 16384, and the 40000 records
  // fill about 22 files.
  ro.rotation_policy.max_size = 16 * 1024;
  constexpr int kThreads = 4;
  constexpr int kRecords = 10000;
  {
    // The end of the block destroys this object before the results are read, which finishes its
    // last file. The store was declared outside and outlives it.
    RotatingFile file(ro, store, *fs);
    std::atomic<bool> writing{true};
    std::thread checker([&] {
      while (writing.load()) {
        store.CheckLimits();
        store.Trim();
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          const std::string record = string_format("t%d-%05d\n", t, i);
          boost::system::error_code ec;
          // ADD_FAILURE records the failure without returning, so the thread goes on with its
          // records. A record goes out in one call, so a rotation may not tear it.
          if (file.Write(Bytes(record), ec) != record.size() || ec) ADD_FAILURE() << "write failed: " << ec.message();
        }
      });
    }
    for (auto& w : writers) w.join();
    writing = false;
    checker.join();
  }
  std::map<std::string, int> seen;
  size_t files = 0;
  for (const auto& e : boost::filesystem::directory_iterator(temp.File("store"))) {
    ++files;
    std::istringstream lines(ReadAll(e.path()));
    std::string line;
    while (std::getline(lines, line)) ++seen[line];
  }
  EXPECT_GT(files, 10u);
  // A torn line would show up as an extra key and a lost one as a missing key; a duplicate shows
  // in the count below.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& s : seen) ASSERT_EQ(s.second, 1) << s.first;
}

// ---------------------------------------------------------------------------------------------
// Options

TEST(FileRotationOptionsTest, FromAPath) {
  // The path is split: its directory becomes the store's path and its last part the file name.
  // 104857600 is 100 MiB.
  FileRotation::Options o{path_t("/var/log/m/out.txt")};
  EXPECT_EQ(o.store.path, "/var/log/m");
  EXPECT_EQ(o.store.prefix, "");
  EXPECT_EQ(o.store.max_files, 1000u);
  EXPECT_EQ(o.store.max_size, 1073741824u);
  EXPECT_EQ(o.store.min_free_space, 1073741824u);
  EXPECT_EQ(o.file.filename, "out.txt");
  EXPECT_EQ(o.file.rotation_policy.max_size, 104857600u);
  EXPECT_TRUE(o.IsValid());
  EXPECT_EQ(o.ToString(),
            "{ store: { path: '/var/log/m', min_free_space: 1.0 GiB, max_size: 1.0 GiB, max_files: 1000 }, "
            "file: { filename: 'out.txt', rotation policy: { max_size: 100.0 MiB } } }");
  // A bare name has no directory part, which leaves the store without a path and makes the options
  // invalid.
  FileRotation::Options bare{path_t("out.txt")};
  EXPECT_EQ(bare.store.path, "");
  EXPECT_FALSE(bare.IsValid());
  EXPECT_EQ(RotatingFile::Options(path_t("out.txt")).ToString(),
            "{ filename: 'out.txt', rotation policy: { max_size: 100.0 MiB } }");
  RotatingFile::Options zero{path_t("out.txt")};
  zero.rotation_policy.max_size = 0;
  EXPECT_FALSE(zero.IsValid());
}

TEST(FileRotationOptionsTest, FromATree) {
  boost::property_tree::ptree tree;
  tree.put("store.path", "/var/log/m");
  tree.put("store.max_files", "5");
  tree.put("file.filename", "metrics.json");
  FileRotation::Options o(tree);
  EXPECT_EQ(o.store.path, "/var/log/m");
  EXPECT_EQ(o.store.max_files, 5u);
  EXPECT_EQ(o.file.filename, "metrics.json");
  EXPECT_EQ(o.file.rotation_policy.max_size, 104857600u);

  tree.put("file.rotation_policy.max_size", "1 kib");
  EXPECT_EQ(FileRotation::Options(tree).file.rotation_policy.max_size, 1024u);
  tree.put("file.rotation_policy.max_size", "lots");
  EXPECT_EQ(FileRotation::Options(tree).file.rotation_policy.max_size, 104857600u);

  // Each case starts from a copy of the full tree, so just the erased part can cause the
  // exception.
  boost::property_tree::ptree no_store = tree;
  no_store.erase("store");
  EXPECT_THROW(FileRotation::Options{no_store}, boost::property_tree::ptree_bad_path);
  boost::property_tree::ptree no_file = tree;
  no_file.erase("file");
  EXPECT_THROW(FileRotation::Options{no_file}, boost::property_tree::ptree_bad_path);
  boost::property_tree::ptree no_name = tree;
  no_name.get_child("file").erase("filename");
  EXPECT_THROW(FileRotation::Options{no_name}, boost::property_tree::ptree_bad_path);
}

TEST(FileRotationTest, WritesIntoItsBoundedDirectory) {
  testing::TempDir temp;
  FileRotation::Options o{path_t(temp.File("out/m.txt"))};
  o.store.min_free_space = 0;
  o.store.max_files = 2;
  o.file.rotation_policy.max_size = 4;
  {
    FileRotation rotation(o);
    // The chunks of 4 bytes meet the limit exactly and are finished by their own writes. With four
    // files against a limit of two, "aaaa" and "bbbb" go and "cccc" stays with "dd".
    for (const char* chunk : {"aaaa", "bbbb", "cccc", "dd"}) rotation.file().Write(Bytes(chunk));
  }
  // Three full files were finished and the short last one on destruction; two are kept.
  std::multiset<std::string> contents;
  for (const auto& e : boost::filesystem::directory_iterator(temp.File("out"))) contents.insert(ReadAll(e.path()));
  EXPECT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents.count("dd"), 1u);
}

}  // namespace
}  // namespace filesystem
}  // namespace kova

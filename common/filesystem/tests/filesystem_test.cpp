/*
 * Pins down the error handling of the file system wrapper by running its real implementation
 * against temporary files, symbolic links, a second file system and /dev/full. Operations come in
 * two forms, one filling an error_code and one throwing a runtime_error whose text names the
 * function, its paths and the error, and several tests compare both. A fake stands in where the
 * throwing form itself is the subject. Tests that need something the machine may lack skip
 * themselves.
 */
#include "common/filesystem/filesystem.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <boost/system/errc.hpp>

#include "common/filesystem/filesystem_impl.h"
#include "testing/common/fake_filesystem.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace kova {
namespace filesystem {
namespace {

namespace errc = boost::system::errc;
using testing::FakeFileSystem;

// A file that cannot be opened reads as an empty string, so an absent file and an empty one look
// alike here; tests that care ask Exists as well.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The stream closes within the statement, so the text has left its
// buffer when the function returns.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The view borrows the bytes of s. Bytes("x") as an argument works because the temporary string
// lives until the call has returned.
cbyte_array_view Bytes(const std::string& s) {
  return cbyte_array_view(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Returns a marker when nothing is thrown, so a comparison fails with readable text. Exceptions
// that are not runtime_errors pass through to the test framework.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

class FileSystemTest : public testing::TempDirTest {
 protected:
  std::unique_ptr<FileSystem> fs_{make_filesystem()};
};

// ---------------------------------------------------------------------------------------------
// Existence

TEST_F(FileSystemTest, ExistsTreatsAbsenceAsAnAnswerAndOtherFailuresAsErrors) {
  WriteAll(File("regular"), "x");
  boost::system::error_code ec;
  EXPECT_FALSE(fs_->Exists(File("missing"), ec));
  EXPECT_FALSE(ec);
  EXPECT_NO_THROW(EXPECT_FALSE(fs_->Exists(File("missing"))));

  // A path below a regular file gives ENOTDIR, not ENOENT. That is no plain absence, so the caller
  // gets false together with an error, or an exception.
  EXPECT_FALSE(fs_->Exists(File("regular/below"), ec));
  EXPECT_EQ(ec, errc::not_a_directory);
  EXPECT_EQ(ThrownText([&] { fs_->Exists(File("regular/below")); }),
            "kova::filesystem::FileSystem::Exists(const path_t&) (" + File("regular/below") +
                ") failed with system error 20-Not a directory");
  EXPECT_TRUE(fs_->Exists(File("regular")));
  EXPECT_TRUE(fs_->Exists(dir()));
}

TEST_F(FileSystemTest, FileAndDirectoryExistsFollowSymbolicLinks) {
  WriteAll(File("file"), "x");
  ASSERT_EQ(mkdir(File("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(File("file").c_str(), File("link-file").c_str()), 0);
  ASSERT_EQ(symlink(File("dir").c_str(), File("link-dir").c_str()), 0);
  ASSERT_EQ(symlink(File("missing").c_str(), File("link-dangling").c_str()), 0);
  struct {
    const char* name;
    bool is_file;
    bool is_dir;
  } cases[] = {{"file", true, false},      {"dir", false, true},      {"link-file", true, false},
               {"link-dir", false, true}, {"missing", false, false}, {"link-dangling", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code ec;
    EXPECT_EQ(fs_->FileExists(File(c.name), ec), c.is_file);
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs_->DirectoryExists(File(c.name), ec), c.is_dir);
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs_->FileExists(File(c.name)), c.is_file);
    EXPECT_EQ(fs_->DirectoryExists(File(c.name)), c.is_dir);
  }
}

// ---------------------------------------------------------------------------------------------
// Moving files

TEST_F(FileSystemTest, MoveFileOnOneFileSystemReplacesTheTargetLikeRename) {
  WriteAll(File("from"), "new");
  WriteAll(File("to"), "old");
  boost::system::error_code ec;
  fs_->MoveFile(File("from"), File("to"), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadAll(File("to")), "new");
  EXPECT_FALSE(fs_->Exists(File("from")));

  fs_->MoveFile(File("absent"), File("to"), ec);
  EXPECT_EQ(ec, errc::no_such_file_or_directory);
  EXPECT_EQ(ReadAll(File("to")), "new");
}

// A rename cannot cross file systems, so MoveFile has to copy and delete there. The fixture looks
// for a second file system in /dev/shm to reach that path.
class CrossDeviceTest : public FileSystemTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/dev/shm/kova-fs-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    // Stored before the checks that follow, since TearDown also runs after a skip and then still
    // removes the directory.
    other_ = templ;
    struct stat a {}, b {};
    ASSERT_EQ(stat(dir().c_str(), &a), 0);
    ASSERT_EQ(stat(other_.c_str(), &b), 0);
    // Equal device numbers mean one file system, where a plain rename would do and the copying
    // path would go untested.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << dir() << " and " << other_ << " share a file system";
  }
  void TearDown() override {
    if (!other_.empty()) boost::filesystem::remove_all(other_);
  }
  std::string Other(const std::string& name) const { return other_ + "/" + name; }

  std::string other_;
};

TEST_F(CrossDeviceTest, MoveFileCopiesAndRemovesTheSource) {
  const std::string payload(300000, 'p');
  WriteAll(File("from"), payload);
  boost::system::error_code ec;
  fs_->MoveFile(File("from"), Other("to"), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadAll(Other("to")), payload);
  EXPECT_FALSE(fs_->Exists(File("from")));
}

// Across file systems an existing target is refused, while a rename on one file system replaces
// it. Neither file may be changed, or data would be lost.
TEST_F(CrossDeviceTest, MoveFileOntoAnExistingTargetLeavesBothFiles) {
  WriteAll(File("from"), "source bytes");
  WriteAll(Other("to"), "target bytes");
  boost::system::error_code ec;
  fs_->MoveFile(File("from"), Other("to"), ec);
  EXPECT_EQ(ec, errc::file_exists);
  EXPECT_EQ(ReadAll(File("from")), "source bytes");
  EXPECT_EQ(ReadAll(Other("to")), "target bytes");
  EXPECT_EQ(ThrownText([&] { fs_->MoveFile(File("from"), Other("to")); }),
            "kova::filesystem::FileSystem::MoveFile(const path_t&, const path_t&) (" + File("from") + ", " + Other("to") +
                ") failed with system error 17-File exists");
}

// Mounting needs a private mount namespace, which the machine may not permit; the test then skips.
// The source of 1 MiB cannot fit into the 64 KiB mounted below.
TEST_F(FileSystemTest, MoveFileRemovesOnlyAPartialCopyItMadeItself) {
  std::string why = testing::MountNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string payload(1 << 20, 'p');
  WriteAll(File("from"), payload);
  WriteAll(File("small"), "s");
  ASSERT_EQ(mkdir(File("full").c_str(), 0755), 0);
  EXPECT_TRUE(testing::InPrivateMounts({}, [&] {
    // A file system too small for the source: the copy fails part-way with ENOSPC.
    ASSERT_EQ(mount("kova-test", File("full").c_str(), "tmpfs", 0, "size=64k"), 0);
    boost::system::error_code ec;
    fs_->MoveFile(File("from"), File("full/to"), ec);
    EXPECT_EQ(ec, errc::no_space_on_device);
    // The unfinished copy is gone and the source intact, so the move can be tried again. Removing
    // it also frees the room for the next file.
    EXPECT_FALSE(fs_->Exists(File("full/to")));
    EXPECT_EQ(ReadAll(File("from")), payload);
    // A target that was there before is never removed, even when the move fails.
    WriteAll(File("full/kept"), "kept");
    // One byte would fit, so the existing name is the sole reason for this failure.
    fs_->MoveFile(File("small"), File("full/kept"), ec);
    EXPECT_EQ(ec, errc::file_exists);
    EXPECT_EQ(ReadAll(File("full/kept")), "kept");
    EXPECT_EQ(ReadAll(File("small")), "s");
  }));
}

// ---------------------------------------------------------------------------------------------
// Files

struct OpenCase {
  // Open mode as an integer, cast in the test. The standard leaves the values of the mode flags to
  // the library, so these numbers are not portable.
  int mode;
  bool accepted;
  // Whether bytes written go after the old content or replace it; not looked at when the mode is
  // refused.
  bool appends;
};

class FileOpenTest : public FileSystemTest, public ::testing::WithParamInterface<OpenCase> {};

// The file starts with "old;", which tells the modes apart: appending gives "old;new", truncating
// gives "new", and a refused mode must leave the old text alone.
TEST_P(FileOpenTest, AcceptsOnlyTheFourOutputModes) {
  const OpenCase& c = GetParam();
  WriteAll(File("f"), "old;");
  // GetFile opens nothing yet. The type needs its namespace here because the fixture's File(name)
  // method hides it.
  std::unique_ptr<filesystem::File> f(fs_->GetFile(File("f")));
  boost::system::error_code ec;
  f->Open(static_cast<std::ios_base::openmode>(c.mode), ec);
  if (!c.accepted) {
    EXPECT_EQ(ec.value(), 25);
    EXPECT_EQ(ec.category(), boost::system::generic_category());
    EXPECT_FALSE(f->IsOpen());
    EXPECT_FALSE(f->IsGood());
    EXPECT_EQ(ReadAll(File("f")), "old;");
    // Nothing was opened, so nothing was recorded: a write reports a plain bad descriptor.
    EXPECT_EQ(f->Write(Bytes("x"), ec), 0u);
    EXPECT_EQ(ec.value(), EBADF);
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(f->IsOpen());
  EXPECT_TRUE(f->IsGood());
  EXPECT_EQ(f->Write(Bytes("new"), ec), 3u);
  f->Close(ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(ReadAll(File("f")), c.appends ? "old;new" : "new");
}

// The first four modes are accepted, 16 and 20 appending, 48 and 52 truncating; the other five are
// refused.
INSTANTIATE_TEST_SUITE_P(Modes, FileOpenTest,
                         ::testing::Values(OpenCase{16, true, true}, OpenCase{20, true, true}, OpenCase{48, true, false},
                                           OpenCase{52, true, false}, OpenCase{17, false, false},
                                           OpenCase{8, false, false}, OpenCase{18, false, false},
                                           OpenCase{24, false, false}, OpenCase{0, false, false}));

TEST_F(FileSystemTest, WriteWithoutAnOpenStreamReportsWhy) {
  std::unique_ptr<filesystem::File> never(fs_->GetFile(File("never")));
  boost::system::error_code ec;
  EXPECT_EQ(never->Write(Bytes("abc"), ec), 0u);
  EXPECT_EQ(ec, errc::bad_file_descriptor);
  EXPECT_EQ(ec.category(), boost::system::generic_category());
  EXPECT_EQ(ThrownText([&] { never->Write(Bytes("abc")); }),
            "kova::filesystem::File::Write(kova::cbyte_array_view) failed with generic error 9-Bad file descriptor");

  // The error of a failed open is remembered: a later write reports that the directory is missing
  // instead of a bare bad descriptor.
  std::unique_ptr<filesystem::File> failed(fs_->GetFile(File("no/such/dir/f")));
  failed->Open(File::OPENMODE_OUT_BINARY_TRUNCATE, ec);
  EXPECT_EQ(ec, errc::no_such_file_or_directory);
  EXPECT_FALSE(failed->IsOpen());
  ec.clear();
  EXPECT_EQ(failed->Write(Bytes("abc"), ec), 0u);
  EXPECT_EQ(ec, errc::no_such_file_or_directory);
  EXPECT_THROW(failed->Open(File::OPENMODE_OUT_BINARY_TRUNCATE), std::runtime_error);

  // A failed file stays usable: once its directory exists, it opens.
  boost::filesystem::create_directories(File("no/such/dir"));
  ec.clear();
  failed->Open(File::OPENMODE_OUT_BINARY_TRUNCATE, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(failed->IsGood());
}

TEST_F(FileSystemTest, SuccessfulFlushAndCloseReportNoErrorWhateverErrnoHolds) {
  std::unique_ptr<filesystem::File> f(fs_->GetFile(File("f")));
  f->Open(File::OPENMODE_OUT_BINARY_TRUNCATE);
  f->Write(Bytes("abc"));
  // Success must be judged by the results of the calls themselves, since errno keeps the number of
  // some earlier failure.
  errno = EBADF;  // left by some unrelated call
  boost::system::error_code ec;
  f->Flush(ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(f->IsGood());
  EXPECT_EQ(ReadAll(File("f")), "abc");
  errno = EIO;
  EXPECT_NO_THROW(f->Close());
  // Closing or flushing a closed file does nothing and leaves the code alone.
  ec = errc::make_error_code(errc::io_error);
  f->Close(ec);
  f->Flush(ec);
  EXPECT_EQ(ec, errc::io_error);
}

TEST_F(FileSystemTest, FailedWriteIsRecorded) {
  // /dev/full accepts an open but answers writes with ENOSPC, which gives a full disk on demand.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<filesystem::File> f(fs_->GetFile("/dev/full"));
  f->Open(static_cast<std::ios_base::openmode>(48));
  const std::string big(1 << 16, 'x');  // more than stdio buffers, so the write reaches the device
  boost::system::error_code ec;
  EXPECT_LT(f->Write(Bytes(big), ec), big.size());
  EXPECT_EQ(ec, errc::no_space_on_device);
  // A failed write spoils the file without closing it, so the two states have to be asked for
  // separately.
  EXPECT_FALSE(f->IsGood());
  EXPECT_TRUE(f->IsOpen());
}

// ---------------------------------------------------------------------------------------------
// Other operations and the throwing forms

TEST_F(FileSystemTest, SizesTimesCopiesAndRemovals) {
  WriteAll(File("a"), "12345");
  EXPECT_EQ(fs_->FileSize(File("a")), 5u);
  timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(File("a").c_str(), times), 0);
  EXPECT_EQ(fs_->LastWriteTime(File("a")), 1000000000);

  fs_->CopyFile(File("a"), File("b"));
  EXPECT_EQ(ReadAll(File("b")), "12345");
  boost::system::error_code ec;
  fs_->CopyFile(File("a"), File("b"), ec);
  EXPECT_EQ(ec, errc::file_exists);

  fs_->Rename(File("b"), File("c"));
  EXPECT_FALSE(fs_->Exists(File("b")));
  fs_->Remove(File("c"));
  EXPECT_NO_THROW(fs_->Remove(File("c")));  // already gone: no error

  fs_->CreateDirectories(File("d/e/f"));
  EXPECT_NO_THROW(fs_->CreateDirectories(File("d/e/f")));
  WriteAll(File("d/e/f/x"), "x");
  // The count includes directories: d, e, f and the file x make 4.
  EXPECT_EQ(fs_->RemoveAll(File("d")), 4u);

  EXPECT_GT(fs_->Space(dir()).capacity, 0u);
  fs_->Space(File("missing"), ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(fs_->FileSize(File("missing")), std::runtime_error);
  EXPECT_THROW(fs_->LastWriteTime(File("missing")), std::runtime_error);
  // The entry a is a regular file, so no directory can be created below it.
  EXPECT_THROW(fs_->CreateDirectories(File("a/sub")), std::runtime_error);
}

TEST(ThrowErrorTest, MessagesNameTheShortenedFunctionPathsAndError) {
  const boost::system::error_code none;
  EXPECT_NO_THROW(throw_error(none, "virtual void f()"));
  EXPECT_NO_THROW(throw_error(none, "virtual void f(const path_t&)", "/a"));
  const boost::system::error_code enoent(2, boost::system::generic_category());
  // What stands before the name, here "virtual void", is cut off. The cut looks at the part before
  // the parenthesis, or a blank in the parameter list would be taken for it.
  EXPECT_EQ(ThrownText([&] { throw_error(enoent, "virtual void kova::filesystem::FileSystem::Remove(const path_t&)", "/a"); }),
            "kova::filesystem::FileSystem::Remove(const path_t&) (/a) failed with generic error 2-No such file or directory");
  const boost::system::error_code eacces(13, boost::system::system_category());
  EXPECT_EQ(ThrownText([&] { throw_error(eacces, "virtual void kova::x::Copy(const path_t&, const path_t&)", "/a", "/b"); }),
            "kova::x::Copy(const path_t&, const path_t&) (/a, /b) failed with system error 13-Permission denied");
  EXPECT_EQ(ThrownText([&] { throw_error(eacces, "virtual void kova::x::Close()"); }),
            "kova::x::Close() failed with system error 13-Permission denied");
  // Without "(" the text is used whole; blanks inside the parameter list stay.
  EXPECT_EQ(ThrownText([&] { throw_error(eacces, "no parens here"); }),
            "no parens here failed with system error 13-Permission denied");
}

TEST(ThrowingFormsTest, GoThroughAReplacementImplementation) {
  FakeFileSystem fake;
  fake.Fail(FakeFileSystem::Op::kRemove, "/var/log/x", boost::system::error_code(13, boost::system::system_category()));
  // The call goes through the base class, so its throwing form is what turns the code set on the
  // fake into an exception.
  FileSystem& fs = fake;
  EXPECT_EQ(ThrownText([&] { fs.Remove("/var/log/x"); }),
            "kova::filesystem::FileSystem::Remove(const path_t&) (/var/log/x) failed with system error 13-Permission denied");
  fake.Fail(FakeFileSystem::Op::kGetFile, "/f", EIO);
  EXPECT_THROW(fs.GetFile("/f"), std::runtime_error);
}

TEST(FormatFsTimeTest, FormatsUtcOrInvalid) {
  EXPECT_EQ(format_fs_time(0), "1970-01-01T00:00:00");
  EXPECT_EQ(format_fs_time(1700000000), "2023-11-14T22:13:20");
  // The year of this time is far beyond the int that struct tm has for it, so the conversion fails
  // and a fixed text comes back.
  EXPECT_EQ(format_fs_time(static_cast<time_t>(LLONG_MAX)), "<INVALID>");
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(FileSystemTest, DirectoryListsFullPathsWithoutDotEntries) {
  WriteAll(File("a"), "");
  WriteAll(File("b"), "");
  boost::filesystem::create_directory(File("sub"));
  std::unique_ptr<Directory> d(fs_->GetDirectory(dir()));
  std::set<std::string> seen;
  for (const auto& entry : d->Entries()) seen.insert(entry.path().string());
  EXPECT_EQ(seen, (std::set<std::string>{File("a"), File("b"), File("sub")}));

  std::unique_ptr<Directory> empty(fs_->GetDirectory(File("sub")));
  EXPECT_TRUE(empty->Entries().begin() == empty->Entries().end());

  // Getting the directory object does not throw for a missing path; the error comes to light when
  // the iteration begins.
  std::unique_ptr<Directory> missing(fs_->GetDirectory(File("missing")));
  EXPECT_THROW(missing->Entries().begin(), boost::filesystem::filesystem_error);
}

}  // namespace
}  // namespace filesystem
}  // namespace kova

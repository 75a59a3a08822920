/*
 * Passes file operations to a real file system after first asking Scripted, which records the call
 * and looks for a planned failure; when one is found, the real operation is skipped and its error
 * returned. Two failures come later, through wrapper objects: a limited file stops accepting bytes
 * partway, and a failing directory throws when its entries are walked. One mutex guards the
 * scripts, the call record and the write limits, and is released before real operations run. Files
 * keep pointers to that mutex and to their limit, so the fixture must outlive them.
 */
#include "testing/common/fake_filesystem.h"

#include <algorithm>
#include <memory>

#include <boost/system/errc.hpp>

namespace kova {
namespace testing {
namespace {

using filesystem::path_t;

// Owns the real file. A null `limit` means writes are unlimited and go straight through.
class FakeFile : public filesystem::File {
 public:
  // `limit`: bytes still accepted, shared by every file opened for the path.
  FakeFile(filesystem::File* real, uint64_t* limit, std::mutex* mutex) : real_(real), limit_(limit), mutex_(mutex) {}

  void Open(std::ios_base::openmode mode, boost::system::error_code& ec) override { real_->Open(mode, ec); }
  void Close(boost::system::error_code& ec) override { real_->Close(ec); }
  // With 10 bytes left, a write of 8 succeeds and leaves 2; a following write of 5 stores 2,
  // returns 2 and sets ENOSPC. Later non-empty writes return 0 with the same error and never reach
  // the real file.
  size_t Write(cbyte_array_view data, boost::system::error_code& ec) override {
    if (limit_ == nullptr) return real_->Write(data, ec);
    size_t allowed;
    {
      // The bytes are taken from the shared limit before the write, so two files open for one path
      // cannot both spend them. The write itself then runs without the lock.
      std::lock_guard<std::mutex> lock(*mutex_);
      allowed = static_cast<size_t>(std::min<uint64_t>(*limit_, data.size()));
      *limit_ -= allowed;
    }
    size_t n = allowed == 0 ? 0 : real_->Write(cbyte_array_view(data.data(), allowed), ec);
    // An error from the real write is kept, not replaced by ENOSPC.
    if (!ec && n < data.size()) {
      failed_ = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
    }
    return n;
  }
  void Flush(boost::system::error_code& ec) override { real_->Flush(ec); }
  bool IsOpen() const override { return real_->IsOpen(); }
  // Once a write has crossed the limit this stays false for the file, even if the limit is raised
  // later.
  bool IsGood() const override { return !failed_ && real_->IsGood(); }

 private:
  std::unique_ptr<filesystem::File> real_;
  uint64_t* limit_;
  std::mutex* mutex_;
  bool failed_ = false;
};

// Throws from begin() rather than on construction, so code under test gets its directory normally
// and fails only when it starts to iterate.
class ThrowingRange : public filesystem::DirectoryPathRange {
 public:
  explicit ThrowingRange(path_t p) : path_(std::move(p)) {}
  iterator begin() const override {
    throw boost::filesystem::filesystem_error(
        "boost::filesystem::directory_iterator::construct", path_,
        boost::system::error_code(EACCES, boost::system::system_category()));
  }
  iterator end() const override { return iterator(); }

 private:
  path_t path_;
};

class ThrowingDirectory : public filesystem::Directory {
 public:
  explicit ThrowingDirectory(const path_t& p) : range_(p) {}
  filesystem::DirectoryPathRange& Entries() override { return range_; }

 private:
  ThrowingRange range_;
};

}  // namespace

void FakeFileSystem::Fail(Op op, const path_t& p, boost::system::error_code error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[{op, p.string()}] = error;
}

void FakeFileSystem::Fail(Op op, const path_t& p, int errno_value) {
  Fail(op, p, boost::system::error_code(errno_value, boost::system::generic_category()));
}

void FakeFileSystem::Heal(Op op, const path_t& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes only the entry for exactly this path: a failure scripted for the empty path still
  // applies to `p` afterwards.
  failures_.erase({op, p.string()});
}

void FakeFileSystem::SetSpace(std::function<boost::optional<boost::filesystem::space_info>(const path_t&)> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  space_ = std::move(source);
}

void FakeFileSystem::FailWalk(const path_t& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_walks_.push_back(p.string());
}

void FakeFileSystem::LimitWrites(const path_t& p, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting a limit again overwrites the same map entry, so files already holding a pointer to it
  // see the new value too.
  write_limits_[p.string()] = bytes;
}

std::vector<std::pair<FakeFileSystem::Op, path_t>> FakeFileSystem::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t FakeFileSystem::CountCalls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [op](const auto& c) { return c.first == op; }));
}

// Takes the mutex itself, and the mutex is not recursive, so callers must not hold it. Calls are
// recorded whether or not they fail; `ec` is left untouched when nothing is scripted.
bool FakeFileSystem::Scripted(Op op, const path_t& p, boost::system::error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.emplace_back(op, p);
  auto it = failures_.find({op, p.string()});
  // A failure for the exact path text wins over the one for every path.
  if (it == failures_.end()) it = failures_.find({op, std::string()});
  if (it == failures_.end()) return false;
  ec = it->second;
  return true;
}

boost::filesystem::space_info FakeFileSystem::Space(const path_t& p, boost::system::error_code& ec) noexcept {
  if (Scripted(Op::kSpace, p, ec)) return boost::filesystem::space_info{};
  std::function<boost::optional<boost::filesystem::space_info>(const path_t&)> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that `source` runs unlocked and may use this file system itself without
    // deadlock.
    source = space_;
  }
  if (!source) return real_.Space(p, ec);
  boost::optional<boost::filesystem::space_info> info = source(p);
  if (!info) {
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    return boost::filesystem::space_info{};
  }
  return *info;
}

bool FakeFileSystem::Exists(const path_t& p, boost::system::error_code& ec) noexcept {
  // A scripted failure looks like a missing path unless the caller checks `ec`.
  return Scripted(Op::kExists, p, ec) ? false : real_.Exists(p, ec);
}

bool FakeFileSystem::FileExists(const path_t& p, boost::system::error_code& ec) noexcept {
  return Scripted(Op::kFileExists, p, ec) ? false : real_.FileExists(p, ec);
}

filesystem::File* FakeFileSystem::GetFile(const path_t& p, boost::system::error_code& ec) noexcept {
  if (Scripted(Op::kGetFile, p, ec)) return nullptr;
  filesystem::File* real = real_.GetFile(p, ec);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = write_limits_.find(p.string());
  // std::map entries do not move on later inserts, so the pointer handed to the file stays valid.
  if (it == write_limits_.end()) it = write_limits_.find(std::string());
  return new FakeFile(real, it == write_limits_.end() ? nullptr : &it->second, &mutex_);
}

uintmax_t FakeFileSystem::FileSize(const path_t& p, boost::system::error_code& ec) noexcept {
  return Scripted(Op::kFileSize, p, ec) ? static_cast<uintmax_t>(-1) : real_.FileSize(p, ec);
}

void FakeFileSystem::CopyFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  // Only `from` is looked up; a failure scripted for the destination path has no effect here.
  if (!Scripted(Op::kCopyFile, from, ec)) real_.CopyFile(from, to, ec);
}

void FakeFileSystem::MoveFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  if (!Scripted(Op::kMoveFile, from, ec)) real_.MoveFile(from, to, ec);
}

void FakeFileSystem::Rename(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  if (!Scripted(Op::kRename, from, ec)) real_.Rename(from, to, ec);
}

void FakeFileSystem::Remove(const path_t& p, boost::system::error_code& ec) noexcept {
  if (!Scripted(Op::kRemove, p, ec)) real_.Remove(p, ec);
}

uintmax_t FakeFileSystem::RemoveAll(const path_t& p, boost::system::error_code& ec) noexcept {
  return Scripted(Op::kRemoveAll, p, ec) ? 0 : real_.RemoveAll(p, ec);
}

filesystem::Directory* FakeFileSystem::GetDirectory(const path_t& p, boost::system::error_code& ec) noexcept {
  if (Scripted(Op::kGetDirectory, p, ec)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches the exact path text; unlike in Fail, an empty path does not stand for every
    // directory.
    if (std::find(failing_walks_.begin(), failing_walks_.end(), p.string()) != failing_walks_.end()) {
      return new ThrowingDirectory(p);
    }
  }
  return real_.GetDirectory(p, ec);
}

bool FakeFileSystem::DirectoryExists(const path_t& p, boost::system::error_code& ec) noexcept {
  return Scripted(Op::kDirectoryExists, p, ec) ? false : real_.DirectoryExists(p, ec);
}

void FakeFileSystem::CreateDirectories(const path_t& p, boost::system::error_code& ec) noexcept {
  if (!Scripted(Op::kCreateDirectories, p, ec)) real_.CreateDirectories(p, ec);
}

time_t FakeFileSystem::LastWriteTime(const path_t& p, boost::system::error_code& ec) noexcept {
  // Returns -1 on failure, as boost::filesystem::last_write_time does.
  return Scripted(Op::kLastWriteTime, p, ec) ? static_cast<time_t>(-1) : real_.LastWriteTime(p, ec);
}

}  // namespace testing
}  // namespace kova

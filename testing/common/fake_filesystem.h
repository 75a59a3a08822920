// Test fixture: a FileSystem that forwards to the real one and lets a test script a failure per
// operation and path (a refused Remove, chosen free space, unreadable sizes or times, a directory
// walk that throws, a Write that stops short with ENOSPC). Tests run as root, which ignores file
// modes, so permission failures come from here, never from chmod.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "common/filesystem/filesystem_impl.h"

namespace kova {
namespace testing {

class FakeFileSystem : public filesystem::FileSystem {
 public:
  using path_t = filesystem::path_t;
  using FileSystem::CopyFile;
  using FileSystem::CreateDirectories;
  using FileSystem::DirectoryExists;
  using FileSystem::Exists;
  using FileSystem::FileExists;
  using FileSystem::FileSize;
  using FileSystem::GetDirectory;
  using FileSystem::GetFile;
  using FileSystem::LastWriteTime;
  using FileSystem::MoveFile;
  using FileSystem::Remove;
  using FileSystem::RemoveAll;
  using FileSystem::Rename;
  using FileSystem::Space;

  enum class Op {
    kSpace, kExists, kFileExists, kGetFile, kFileSize, kCopyFile, kMoveFile, kRename, kRemove,
    kRemoveAll, kGetDirectory, kDirectoryExists, kCreateDirectories, kLastWriteTime,
  };

  // `op` on `p` (the first path of two-path operations) fails with `error` from now on; an
  // empty path fails it for every path. An errno value means the generic category.
  void Fail(Op op, const path_t& p, boost::system::error_code error);
  void Fail(Op op, const path_t& p, int errno_value);
  void Heal(Op op, const path_t& p);

  // Space answers through `source` (nullptr restores the real call). Returning none fails the
  // call with EIO.
  void SetSpace(std::function<boost::optional<boost::filesystem::space_info>(const path_t&)> source);

  // Walking the entries of directory `p` throws boost::filesystem::filesystem_error (EACCES)
  // from begin().
  void FailWalk(const path_t& p);

  // Files opened for `p` (every path when empty) accept `bytes` more bytes in total, shared
  // among them; the write that crosses the limit writes what fits and fails with ENOSPC, as do
  // later ones. Applies to files got from now on.
  void LimitWrites(const path_t& p, uint64_t bytes);

  // Every call made, in order, with its (first) path.
  std::vector<std::pair<Op, path_t>> Calls() const;
  size_t CountCalls(Op op) const;

  boost::filesystem::space_info Space(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool Exists(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool FileExists(const path_t& p, boost::system::error_code& ec) noexcept override;
  filesystem::File* GetFile(const path_t& p, boost::system::error_code& ec) noexcept override;
  uintmax_t FileSize(const path_t& p, boost::system::error_code& ec) noexcept override;
  void CopyFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  void MoveFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  void Rename(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  void Remove(const path_t& p, boost::system::error_code& ec) noexcept override;
  uintmax_t RemoveAll(const path_t& p, boost::system::error_code& ec) noexcept override;
  filesystem::Directory* GetDirectory(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool DirectoryExists(const path_t& p, boost::system::error_code& ec) noexcept override;
  void CreateDirectories(const path_t& p, boost::system::error_code& ec) noexcept override;
  time_t LastWriteTime(const path_t& p, boost::system::error_code& ec) noexcept override;

  filesystem::FileSystemImpl& real() { return real_; }

 private:
  // Records the call; true (and `ec` set) when a failure is scripted for it.
  bool Scripted(Op op, const path_t& p, boost::system::error_code& ec);

  filesystem::FileSystemImpl real_;
  mutable std::mutex mutex_;
  std::map<std::pair<Op, std::string>, boost::system::error_code> failures_;
  std::function<boost::optional<boost::filesystem::space_info>(const path_t&)> space_;
  std::vector<std::string> failing_walks_;
  std::map<std::string, uint64_t> write_limits_;
  std::vector<std::pair<Op, path_t>> calls_;
};

}  // namespace testing
}  // namespace kova

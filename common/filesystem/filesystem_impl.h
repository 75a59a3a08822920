// The real FileSystem, File and Directory over Boost.Filesystem and C stdio. They keep no
// shared state and never log; a FileImpl or DirectoryImpl belongs to one user at a time.
#pragma once

#include <cstdio>

#include "common/filesystem/filesystem.h"

namespace kova {
namespace filesystem {

class FileSystemImpl : public FileSystem {
 public:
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

  boost::filesystem::space_info Space(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool Exists(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool FileExists(const path_t& p, boost::system::error_code& ec) noexcept override;
  File* GetFile(const path_t& p, boost::system::error_code& ec) noexcept override;
  uintmax_t FileSize(const path_t& p, boost::system::error_code& ec) noexcept override;
  void CopyFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  // Across file systems: copy, then remove the source. A failed copy removes only what it made
  // itself; a file already at `to` makes the move fail with file-exists and is left alone.
  void MoveFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  void Rename(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept override;
  void Remove(const path_t& p, boost::system::error_code& ec) noexcept override;
  uintmax_t RemoveAll(const path_t& p, boost::system::error_code& ec) noexcept override;
  Directory* GetDirectory(const path_t& p, boost::system::error_code& ec) noexcept override;
  bool DirectoryExists(const path_t& p, boost::system::error_code& ec) noexcept override;
  void CreateDirectories(const path_t& p, boost::system::error_code& ec) noexcept override;
  time_t LastWriteTime(const path_t& p, boost::system::error_code& ec) noexcept override;
};

// Accepted open modes: out (16, append), out|binary (20, append), out|trunc (48) and
// out|binary|trunc (52); any other gives generic 25 and opens nothing.
class FileImpl : public File {
 public:
  using File::Close;
  using File::Flush;
  using File::Open;
  using File::Write;

  FileImpl(const path_t& path, FileSystem& fs);
  ~FileImpl() override;
  FileImpl(const FileImpl&) = delete;
  FileImpl& operator=(const FileImpl&) = delete;

  void Open(std::ios_base::openmode mode, boost::system::error_code& ec) override;
  void Close(boost::system::error_code& ec) override;
  // Never opened: 0 with generic 9; after a failed Open: 0 with that error.
  size_t Write(cbyte_array_view data, boost::system::error_code& ec) override;
  void Flush(boost::system::error_code& ec) override;
  bool IsOpen() const override;
  bool IsGood() const override;

  const path_t& path() const { return path_; }

 private:
  FileSystem& fs_;
  path_t path_;
  FILE* stream_ = nullptr;
  boost::system::error_code last_error_;
};

class DirectoryImpl : public Directory {
 public:
  DirectoryImpl(const path_t& path, FileSystem& fs);
  DirectoryImpl(const DirectoryImpl&) = delete;
  DirectoryImpl& operator=(const DirectoryImpl&) = delete;

  DirectoryPathRange& Entries() override;

 private:
  class PathRangeImpl : public DirectoryPathRange {
   public:
    explicit PathRangeImpl(DirectoryImpl* owner) : owner_(owner) {}
    iterator begin() const override;
    iterator end() const override;

   private:
    class PathIteratorImpl;
    DirectoryImpl* owner_;
  };

  FileSystem& fs_;
  path_t path_;
  PathRangeImpl range_;
};

}  // namespace filesystem
}  // namespace kova

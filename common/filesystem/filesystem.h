// The one seam through which kova components touch files: an abstract FileSystem (every
// operation as a throwing and an error-code form), sequential output Files and Directory
// listings. The file store and rotating files do all their file work through it, so a test or a
// host can hand them its own FileSystem; make_filesystem() gives the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ios>
#include <iterator>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/array_view.h"

namespace kova {
namespace filesystem {

using path_t = boost::filesystem::path;

class File;
class Directory;

// Error-code forms set `ec` on failure (Boost clears it on success) and never throw. Throwing
// forms call the error-code form through the virtual table and turn a failure into
// std::runtime_error (see throw_error).
class FileSystem {
 public:
  virtual boost::filesystem::space_info Space(const path_t& p);
  virtual boost::filesystem::space_info Space(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // A missing path is no error (false, ec clear); other failures (ENOTDIR, EACCES) are.
  virtual bool Exists(const path_t& p);
  virtual bool Exists(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // A regular file, following symbolic links.
  virtual bool FileExists(const path_t& p);
  virtual bool FileExists(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // A new, unopened File the caller owns.
  virtual File* GetFile(const path_t& p);
  virtual File* GetFile(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  virtual uintmax_t FileSize(const path_t& p);
  virtual uintmax_t FileSize(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // Fails when `to` exists.
  virtual void CopyFile(const path_t& from, const path_t& to);
  virtual void CopyFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept = 0;
  // A rename that also works across file systems (copy, then remove the source).
  virtual void MoveFile(const path_t& from, const path_t& to);
  virtual void MoveFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept = 0;
  virtual void Rename(const path_t& from, const path_t& to);
  virtual void Rename(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept = 0;
  // A missing file is no error.
  virtual void Remove(const path_t& p);
  virtual void Remove(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // Returns the number of entries removed.
  virtual uintmax_t RemoveAll(const path_t& p);
  virtual uintmax_t RemoveAll(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // A new Directory the caller owns; nothing is read until its Entries() are walked.
  virtual Directory* GetDirectory(const path_t& p);
  virtual Directory* GetDirectory(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // A directory, following symbolic links.
  virtual bool DirectoryExists(const path_t& p);
  virtual bool DirectoryExists(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // An existing directory is no error.
  virtual void CreateDirectories(const path_t& p);
  virtual void CreateDirectories(const path_t& p, boost::system::error_code& ec) noexcept = 0;
  // Seconds since the epoch.
  virtual time_t LastWriteTime(const path_t& p);
  virtual time_t LastWriteTime(const path_t& p, boost::system::error_code& ec) noexcept = 0;

  virtual ~FileSystem();
};

// A sequential output file. Error-code forms record and report failures through `ec`; the
// throwing forms raise std::runtime_error (throw_error).
class File {
 public:
  // out | binary | trunc (52).
  static const std::ios_base::openmode OPENMODE_OUT_BINARY_TRUNCATE;

  virtual void Open(std::ios_base::openmode mode);
  virtual void Open(std::ios_base::openmode mode, boost::system::error_code& ec) = 0;
  virtual void Close();
  virtual void Close(boost::system::error_code& ec) = 0;
  // Returns the number of bytes written.
  virtual size_t Write(cbyte_array_view data);
  virtual size_t Write(cbyte_array_view data, boost::system::error_code& ec) = 0;
  virtual void Flush();
  virtual void Flush(boost::system::error_code& ec) = 0;
  virtual bool IsOpen() const = 0;
  // Open and no error recorded.
  virtual bool IsGood() const = 0;

  virtual ~File();
};

// The entries of a directory as a single-pass range of full paths, without "." and "..". The
// walk throws boost::filesystem::filesystem_error for a directory that cannot be read.
class DirectoryPathRange {
 public:
  class IteratorImpl {
   public:
    virtual bool equal(const IteratorImpl& other) const = 0;
    virtual void increment() = 0;
    virtual const boost::filesystem::directory_entry& dereference() const = 0;
    virtual ~IteratorImpl();
  };

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = boost::filesystem::directory_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    explicit iterator(boost::shared_ptr<IteratorImpl> impl) : impl_(std::move(impl)) {}

    reference operator*() const { return impl_->dereference(); }
    pointer operator->() const { return &impl_->dereference(); }
    iterator& operator++() {
      impl_->increment();
      return *this;
    }
    void operator++(int) { impl_->increment(); }
    bool operator==(const iterator& other) const {
      if (!impl_ || !other.impl_) return impl_ == other.impl_;
      return impl_->equal(*other.impl_);
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    boost::shared_ptr<IteratorImpl> impl_;
  };

  virtual iterator begin() const = 0;
  virtual iterator end() const = 0;
  virtual ~DirectoryPathRange();
};

class Directory {
 public:
  virtual DirectoryPathRange& Entries() = 0;
  virtual ~Directory();
};

// A new real file system (Boost.Filesystem and C stdio); the caller deletes it.
FileSystem* make_filesystem();

// Return when `ec` holds no failure; otherwise throw std::runtime_error
//   "<function> failed with <category> error <value>-<message>"
//   "<function> (<p>) failed with ...", "<function> (<p1>, <p2>) failed with ..."
// where <function> is `function` from just after the last blank before its first "(".
void throw_error(const boost::system::error_code& ec, const char* function);
void throw_error(const boost::system::error_code& ec, const char* function, const path_t& p);
void throw_error(const boost::system::error_code& ec, const char* function, const path_t& p1, const path_t& p2);

// UTC as "%Y-%m-%dT%H:%M:%S", or "<INVALID>" when the time cannot be broken down.
std::string format_fs_time(time_t t);

}  // namespace filesystem
}  // namespace kova

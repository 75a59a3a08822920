/*
 * Carries out file work through Boost.Filesystem and C stdio: path queries and changes go to Boost
 * calls, while output goes through a FILE stream held by FileImpl. FileSystemImpl hands out
 * FileImpl and DirectoryImpl objects that have touched nothing yet; a file needs Open before Write
 * accepts bytes, and a directory is read once begin() is called on its Entries(). FileImpl keeps
 * its latest stdio failure in last_error_, which IsGood and a Write without a stream consult.
 */
#include "common/filesystem/filesystem_impl.h"

#include <cerrno>
#include <cstring>

#include <boost/system/errc.hpp>

namespace kova {
namespace filesystem {
namespace {

namespace bfs = boost::filesystem;
namespace errc = boost::system::errc;

boost::system::error_code GenericError(int e) { return boost::system::error_code(e, boost::system::generic_category()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// FileSystemImpl

bfs::space_info FileSystemImpl::Space(const path_t& p, boost::system::error_code& ec) noexcept {
  return bfs::space(p, ec);
}

bool FileSystemImpl::Exists(const path_t& p, boost::system::error_code& ec) noexcept {
  bfs::file_status st = bfs::status(p, ec);
  // Only ENOENT is cleared. A path below a regular file, such as a.txt/b, gives ENOTDIR, so the
  // answer is false with `ec` still set.
  if (ec == errc::no_such_file_or_directory) ec.clear();  // absence is an answer
  return st.type() != bfs::status_error && st.type() != bfs::file_not_found;
}

bool FileSystemImpl::FileExists(const path_t& p, boost::system::error_code& ec) noexcept {
  // Asking Exists first keeps a missing path out of `ec`; calling status alone would report it as
  // a failure. A dangling link counts as missing.
  if (!Exists(p, ec)) return false;
  return bfs::status(p, ec).type() == bfs::regular_file;
}

File* FileSystemImpl::GetFile(const path_t& p, boost::system::error_code&) noexcept { return new FileImpl(p, *this); }

uintmax_t FileSystemImpl::FileSize(const path_t& p, boost::system::error_code& ec) noexcept {
  return bfs::file_size(p, ec);
}

void FileSystemImpl::CopyFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  bfs::copy_file(from, to, bfs::copy_options::none, ec);
}

void FileSystemImpl::MoveFile(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  bfs::rename(from, to, ec);
  // Success and every failure but a cross-device one end here with the rename's own result. On
  // POSIX, rename replaces a file already at `to`, whereas the copy below refuses to.
  if (ec != errc::cross_device_link) return;
  ec.clear();
  bfs::copy_file(from, to, bfs::copy_options::none, ec);
  if (ec) {
    // A target that was there before makes the copy refuse with file-exists before writing
    // anything; that file is not ours to remove. Any other failure leaves a partial copy the
    // copy itself created.
    if (ec != errc::file_exists) {
      // The clean-up has its own code so that `ec` still tells why the copy failed.
      boost::system::error_code ignored;
      bfs::remove(to, ignored);
    }
    return;
  }
  ec.clear();
  // If this removal fails, `ec` is set and the data exists at both paths.
  bfs::remove(from, ec);
}

void FileSystemImpl::Rename(const path_t& from, const path_t& to, boost::system::error_code& ec) noexcept {
  bfs::rename(from, to, ec);
}

void FileSystemImpl::Remove(const path_t& p, boost::system::error_code& ec) noexcept { bfs::remove(p, ec); }

uintmax_t FileSystemImpl::RemoveAll(const path_t& p, boost::system::error_code& ec) noexcept {
  return bfs::remove_all(p, ec);
}

Directory* FileSystemImpl::GetDirectory(const path_t& p, boost::system::error_code&) noexcept {
  return new DirectoryImpl(p, *this);
}

bool FileSystemImpl::DirectoryExists(const path_t& p, boost::system::error_code& ec) noexcept {
  if (!Exists(p, ec)) return false;
  return bfs::status(p, ec).type() == bfs::directory_file;
}

void FileSystemImpl::CreateDirectories(const path_t& p, boost::system::error_code& ec) noexcept {
  bfs::create_directories(p, ec);
}

time_t FileSystemImpl::LastWriteTime(const path_t& p, boost::system::error_code& ec) noexcept {
  return bfs::last_write_time(p, ec);
}

// ---------------------------------------------------------------------------------------------
// FileImpl

FileImpl::FileImpl(const path_t& path, FileSystem& fs) : fs_(fs), path_(path) {}

FileImpl::~FileImpl() {
  // A failure of the last flush is lost here; a caller who needs to know about it calls Close
  // first.
  boost::system::error_code ignored;
  FileImpl::Close(ignored);
}

void FileImpl::Open(std::ios_base::openmode mode, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  Close(ignored);
  last_error_.clear();
  const char* fmode = nullptr;
  // The flags add up: 16 is out, 4 binary and 32 trunc, so 52 is all three. Plain out appends
  // here, unlike a std::ofstream, which would truncate.
  switch (static_cast<int>(mode)) {
    case 16: fmode = "a"; break;
    case 20: fmode = "ab"; break;
    case 48: fmode = "w"; break;
    case 52: fmode = "wb"; break;
    default:
      ec = errc::make_error_code(errc::inappropriate_io_control_operation);
      return;
  }
  stream_ = fopen(path_.c_str(), fmode);
  if (stream_ == nullptr) {
    last_error_ = GenericError(errno);
    ec = last_error_;
  }
}

void FileImpl::Close(boost::system::error_code& ec) {
  if (stream_ == nullptr) return;
  int rc = fclose(stream_);
  // fclose gives up the stream even when it fails, so the pointer is dropped either way and a
  // second Close does nothing.
  stream_ = nullptr;
  last_error_ = rc == 0 ? boost::system::error_code() : GenericError(errno);
  ec = last_error_;
}

size_t FileImpl::Write(cbyte_array_view data, boost::system::error_code& ec) {
  if (stream_ == nullptr) {
    ec = last_error_ ? last_error_ : errc::make_error_code(errc::bad_file_descriptor);
    return 0;
  }
  if (data.empty()) return 0;
  // Cleared so that an old errno from some earlier call is not taken for the cause of a short
  // write.
  errno = 0;
  // With an item size of 1 the result counts bytes. They may still sit in the stdio buffer, so a
  // full disk can first show up in Flush or Close.
  size_t n = fwrite(data.data(), 1, data.size(), stream_);
  if (n < data.size()) {
    // A short write always reports a failure, even when stdio left errno at 0.
    last_error_ = GenericError(errno != 0 ? errno : EIO);
    ec = last_error_;
  }
  return n;
}

void FileImpl::Flush(boost::system::error_code& ec) {
  if (stream_ == nullptr) return;
  last_error_ = fflush(stream_) == 0 ? boost::system::error_code() : GenericError(errno);
  ec = last_error_;
}

bool FileImpl::IsOpen() const { return stream_ != nullptr; }

// ferror is asked too because a successful Flush clears last_error_, while the stream's own error
// mark from a failed write stays.
bool FileImpl::IsGood() const { return stream_ != nullptr && !last_error_ && ferror(stream_) == 0; }

// ---------------------------------------------------------------------------------------------
// DirectoryImpl

class DirectoryImpl::PathRangeImpl::PathIteratorImpl : public DirectoryPathRange::IteratorImpl {
 public:
  // A default directory_iterator is the end position; an iterator that has passed its last entry
  // compares equal to it, which ends a walk.
  PathIteratorImpl() = default;
  explicit PathIteratorImpl(const path_t& path) : it_(path) {}

  bool equal(const IteratorImpl& other) const override {
    auto* o = dynamic_cast<const PathIteratorImpl*>(&other);
    return o != nullptr && it_ == o->it_;
  }
  void increment() override { ++it_; }
  const bfs::directory_entry& dereference() const override { return *it_; }

 private:
  bfs::directory_iterator it_;
};

DirectoryImpl::DirectoryImpl(const path_t& path, FileSystem& fs) : fs_(fs), path_(path), range_(this) {}

DirectoryPathRange& DirectoryImpl::Entries() { return range_; }

DirectoryPathRange::iterator DirectoryImpl::PathRangeImpl::begin() const {
  // Each begin() opens the directory anew. Copies of the returned iterator share one position, so
  // advancing one advances them all.
  return iterator(boost::shared_ptr<IteratorImpl>(new PathIteratorImpl(owner_->path_)));
}

DirectoryPathRange::iterator DirectoryImpl::PathRangeImpl::end() const {
  return iterator(boost::shared_ptr<IteratorImpl>(new PathIteratorImpl()));
}

}  // namespace filesystem
}  // namespace kova

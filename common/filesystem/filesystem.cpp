/*
 * Turns the error-code calls of FileSystem and File into throwing ones. Each throwing form makes a
 * fresh error code, calls the overload that fills it and passes it on to throw_error(), which
 * returns on success and otherwise throws std::runtime_error. FileSystem calls that return a value
 * go through Checked(), or through CheckedOwner() when the value is a new object that must not
 * leak. A UTC time formatter, the factory for FileSystemImpl and the interfaces' destructors are
 * also here.
 */
#include "common/filesystem/filesystem.h"

#include <memory>
#include <stdexcept>

#include "common/filesystem/filesystem_impl.h"
#include "common/string_format.h"

namespace kova {
namespace filesystem {
namespace {

// From just after the last blank before the first "(": drops "virtual" and the result type.
const char* ShortName(const char* function) {
  // The search for blanks ends at the bracket because the parameter list has blanks of its own.
  // "virtual bool kova::filesystem::FileSystem::Exists(const path_t&)" gives
  // "kova::filesystem::FileSystem::Exists(const path_t&)". The result points into the argument, so
  // it lives as long as that does.
  const char* cut = std::strchr(function, '(');
  if (cut == nullptr) return function;
  const char* start = function;
  for (const char* p = function; p < cut; ++p) {
    if (*p == ' ') start = p + 1;
  }
  return start;
}

// ec must stay a reference. The call that fills it is an argument of the same expression, and
// arguments have no fixed order of evaluation; when this body reads ec, that call has finished.
template <class T>
T Checked(T value, const boost::system::error_code& ec, const char* function, const path_t& p) {
  throw_error(ec, function, p);
  return value;
}

// The factories' results are owned by the caller only on success.
template <class T>
T* CheckedOwner(T* value, const boost::system::error_code& ec, const char* function, const path_t& p) {
  // On an error the guard deletes whatever the call returned; on success release() hands it to the
  // caller.
  std::unique_ptr<T> guard(value);
  throw_error(ec, function, p);
  return guard.release();
}

}  // namespace

void throw_error(const boost::system::error_code& ec, const char* function) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s failed with %s error %i-%s", ShortName(function), ec.category().name(),
                                         ec.value(), ec.message().c_str()));
}

// The text after the function name reads, for example, "(/d/a.log) failed with system error 2-No
// such file or directory". The code survives only as text, so a caller that must tell errors
// apart, as FileStore::DoTrim() does, needs the error-code form.
void throw_error(const boost::system::error_code& ec, const char* function, const path_t& p) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s (%s) failed with %s error %i-%s", ShortName(function), p.string().c_str(),
                                         ec.category().name(), ec.value(), ec.message().c_str()));
}

void throw_error(const boost::system::error_code& ec, const char* function, const path_t& p1, const path_t& p2) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s (%s, %s) failed with %s error %i-%s", ShortName(function),
                                         p1.string().c_str(), p2.string().c_str(), ec.category().name(), ec.value(),
                                         ec.message().c_str()));
}

// The result is in UTC with no zone suffix: 0 gives "1970-01-01T00:00:00". gmtime_r() fills a
// local struct, so threads do not share a buffer, and it returns null when the year does not fit.
std::string format_fs_time(time_t t) {
  struct tm parts {};
  if (gmtime_r(&t, &parts) == nullptr) return "<INVALID>";
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  // 0 means the text did not fit, and the buffer's contents are then unspecified and must not be
  // read.
  if (n == 0) return "<INVALID>";
  return std::string(buf, n);
}

// Each call makes a new object and nothing here keeps the pointer, so the caller has to delete it.
FileSystem* make_filesystem() { return new FileSystemImpl(); }

// ---------------------------------------------------------------------------------------------
// Throwing forms: the error-code form through the virtual table, then throw_error.

boost::filesystem::space_info FileSystem::Space(const path_t& p) {
  boost::system::error_code ec;
  // The signature is written out by hand, so it must be changed together with the method.
  // ShortName() needs its "(" to find the name.
  return Checked(Space(p, ec), ec, "virtual boost::filesystem::space_info kova::filesystem::FileSystem::Space(const path_t&)", p);
}

bool FileSystem::Exists(const path_t& p) {
  boost::system::error_code ec;
  return Checked(Exists(p, ec), ec, "virtual bool kova::filesystem::FileSystem::Exists(const path_t&)", p);
}

bool FileSystem::FileExists(const path_t& p) {
  boost::system::error_code ec;
  return Checked(FileExists(p, ec), ec, "virtual bool kova::filesystem::FileSystem::FileExists(const path_t&)", p);
}

File* FileSystem::GetFile(const path_t& p) {
  boost::system::error_code ec;
  return CheckedOwner(GetFile(p, ec), ec,
                      "virtual kova::filesystem::File* kova::filesystem::FileSystem::GetFile(const path_t&)", p);
}

uintmax_t FileSystem::FileSize(const path_t& p) {
  boost::system::error_code ec;
  return Checked(FileSize(p, ec), ec, "virtual uintmax_t kova::filesystem::FileSystem::FileSize(const path_t&)", p);
}

void FileSystem::CopyFile(const path_t& from, const path_t& to) {
  boost::system::error_code ec;
  CopyFile(from, to, ec);
  // Both paths go into the message, as either can be the cause.
  throw_error(ec, "virtual void kova::filesystem::FileSystem::CopyFile(const path_t&, const path_t&)", from, to);
}

void FileSystem::MoveFile(const path_t& from, const path_t& to) {
  boost::system::error_code ec;
  MoveFile(from, to, ec);
  throw_error(ec, "virtual void kova::filesystem::FileSystem::MoveFile(const path_t&, const path_t&)", from, to);
}

void FileSystem::Rename(const path_t& from, const path_t& to) {
  boost::system::error_code ec;
  Rename(from, to, ec);
  throw_error(ec, "virtual void kova::filesystem::FileSystem::Rename(const path_t&, const path_t&)", from, to);
}

void FileSystem::Remove(const path_t& p) {
  boost::system::error_code ec;
  Remove(p, ec);
  throw_error(ec, "virtual void kova::filesystem::FileSystem::Remove(const path_t&)", p);
}

uintmax_t FileSystem::RemoveAll(const path_t& p) {
  boost::system::error_code ec;
  return Checked(RemoveAll(p, ec), ec, "virtual uintmax_t kova::filesystem::FileSystem::RemoveAll(const path_t&)", p);
}

Directory* FileSystem::GetDirectory(const path_t& p) {
  boost::system::error_code ec;
  // The caller owns the returned object; FileStore::Scan() puts it straight into a unique_ptr.
  return CheckedOwner(GetDirectory(p, ec), ec,
                      "virtual kova::filesystem::Directory* kova::filesystem::FileSystem::GetDirectory(const path_t&)", p);
}

bool FileSystem::DirectoryExists(const path_t& p) {
  boost::system::error_code ec;
  return Checked(DirectoryExists(p, ec), ec, "virtual bool kova::filesystem::FileSystem::DirectoryExists(const path_t&)",
                 p);
}

void FileSystem::CreateDirectories(const path_t& p) {
  boost::system::error_code ec;
  CreateDirectories(p, ec);
  throw_error(ec, "virtual void kova::filesystem::FileSystem::CreateDirectories(const path_t&)", p);
}

time_t FileSystem::LastWriteTime(const path_t& p) {
  boost::system::error_code ec;
  return Checked(LastWriteTime(p, ec), ec, "virtual time_t kova::filesystem::FileSystem::LastWriteTime(const path_t&)",
                 p);
}

FileSystem::~FileSystem() = default;

const std::ios_base::openmode File::OPENMODE_OUT_BINARY_TRUNCATE =
    std::ios_base::out | std::ios_base::binary | std::ios_base::trunc;

void File::Open(std::ios_base::openmode mode) {
  boost::system::error_code ec;
  Open(mode, ec);
  // The File forms use the overload without a path, so the message names just the function and the
  // error.
  throw_error(ec, "virtual void kova::filesystem::File::Open(std::ios_base::openmode)");
}

void File::Close() {
  boost::system::error_code ec;
  Close(ec);
  throw_error(ec, "virtual void kova::filesystem::File::Close()");
}

size_t File::Write(cbyte_array_view data) {
  boost::system::error_code ec;
  size_t n = Write(data, ec);
  // When this throws, the count in n is lost; a caller that needs it after an error must use the
  // error-code form.
  throw_error(ec, "virtual size_t kova::filesystem::File::Write(kova::cbyte_array_view)");
  return n;
}

void File::Flush() {
  boost::system::error_code ec;
  Flush(ec);
  throw_error(ec, "virtual void kova::filesystem::File::Flush()");
}

File::~File() = default;

// The destructors of derived classes call these, so they need a definition even though they have
// no work of their own.
DirectoryPathRange::IteratorImpl::~IteratorImpl() = default;
DirectoryPathRange::~DirectoryPathRange() = default;
Directory::~Directory() = default;

}  // namespace filesystem
}  // namespace kova

// A directory kept within three limits: number of files, their total size, and free space left
// on its file system. The store knows its files oldest first and removes the oldest whenever a
// file is added and once when it is built. Rotating files hand it every finished file; live
// cores are kept in one too. All file work goes through a FileSystem.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/mutex.hpp>

#include "common/filesystem/filesystem.h"

namespace kova {
namespace filesystem {

class FileStore {
 public:
  struct Options {
    // The directory `path`, every other field at its default.
    explicit Options(const path_t& path);
    // "path" is required (missing: ptree_bad_path; not one word or a quoted text:
    // ptree_bad_data). "min_free_space" and "max_size" are sizes ("10 mib"), "max_files" a
    // number, "prefix" raw text; an absent or unreadable optional key keeps its default.
    explicit Options(const boost::property_tree::ptree& tree);

    // A path, a max_size and a max_files that are not 0.
    bool IsValid() const;
    // "{ path: '/d', min_free_space: 1.0 GiB, max_size: 1.0 GiB, max_files: 1000 }"
    std::string ToString() const;

    path_t path;                              // the store's directory
    std::string prefix;                       // only files whose name starts with it; "" = all
    uint64_t min_free_space = 1073741824;     // bytes that must stay available; 1 GiB
    uint64_t max_size = 1073741824;           // largest total size of the files, bytes; 1 GiB
    uint64_t max_files = 1000;                // largest number of files
  };

  struct FileInfo {
    path_t name;        // the last component, relative to the store's directory
    uint64_t size = 0;  // bytes
    time_t time = 0;    // last write, seconds since the epoch
  };

  // Scans and trims the directory at once (a missing directory gives an empty store and is not
  // created). An unreadable directory throws (std::runtime_error or filesystem_error). `fs`
  // must outlive the store.
  FileStore(const Options& options, FileSystem& fs);
  // Forgets the files; nothing on disk is touched.
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Re-reads the directory from scratch, then trims. Throws like the constructor.
  void Scan();
  // Adds `file` (a bare name or a path in the store's directory) as the newest file, then
  // trims. A name without the prefix changes nothing; an unreadable file is skipped.
  void Store(const path_t& file);
  // True when all three limits hold.
  bool CheckLimits();
  // Removes the oldest files until the limits hold. Files that cannot be removed stay listed
  // and are logged with "errorCode:CMN50".
  void Trim();

  const Options& options() const { return options_; }

 private:
  FileInfo GetFileInfo(const path_t& file, boost::system::error_code& ec);
  bool DoCheckLimits();
  void DoTrim();
  // Available bytes; on failure logs at `failure_level`, sets *failed and returns
  // min_free_space, so the limit counts as held.
  uint64_t AvailableSpace(int failure_level, bool* failed = nullptr);

  FileSystem& fs_;
  const Options options_;
  const std::string name_;
  boost::mutex mutex_;
  uint64_t total_size_ = 0;
  std::vector<FileInfo> files_;  // oldest first
};

}  // namespace filesystem
}  // namespace kova

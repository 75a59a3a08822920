// A File that writes into a series of files in a FileStore's directory, each named after the
// configured name and the second it was started, starting a new one when the current file
// reaches its size limit; every finished file is handed to the store, which keeps the
// directory within its limits. Nothing is opened before the first write.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/mutex.hpp>

#include "common/filesystem/file_store.h"
#include "common/filesystem/filesystem.h"

namespace kova {
namespace filesystem {

struct FileRotationPolicy {
  // max_size 100 MiB.
  FileRotationPolicy();
  // "max_size" of the tree as a size ("10 mib"); absent, unreadable or no tree keeps 100 MiB.
  explicit FileRotationPolicy(boost::optional<const boost::property_tree::ptree&> tree);

  bool IsValid() const;         // max_size is not 0
  std::string ToString() const;  // "{ max_size: 100.0 MiB }"

  uint64_t max_size = 104857600;  // bytes; a file is finished once it holds this many or more
};

class RotatingFile : public File {
 public:
  struct Options {
    // The name and the default policy.
    explicit Options(const path_t& filename);
    // "filename" is required (ptree_bad_path) and taken raw; "rotation_policy" is optional.
    explicit Options(const boost::property_tree::ptree& tree);

    bool IsValid() const;          // a file name and a valid policy
    std::string ToString() const;  // "{ filename: 'out.txt', rotation policy: { max_size: 100.0 MiB } }"

    // Only its stem and extension are used: files are named <stem>_<seconds>[+NNN]<extension>
    // inside the store's directory, whatever directory part the name has.
    path_t filename;
    FileRotationPolicy rotation_policy;
  };

  // `store` and `fs` must outlive the rotating file.
  RotatingFile(const Options& options, FileStore& store, FileSystem& fs);
  // Finishes the current file into the store.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  using File::Close;
  using File::Flush;
  using File::Open;
  using File::Write;

  // Only records the mode for the files opened from now on; never fails.
  void Open(std::ios_base::openmode mode, boost::system::error_code& ec) override;
  // Finishes the current file into the store, if one was started.
  void Close(boost::system::error_code& ec) override;
  // Returns the bytes written; failures come back in `ec` (0 bytes when nothing was written):
  // directories that cannot be created, no free name (file_exists), a file that cannot be
  // opened (for example 25 for an unsupported open mode), or a failed write (the bytes written;
  // the file is then finished). Exceptions of the throwing Exists and GetFile and of the store
  // propagate. A write never splits: it lands whole in one file.
  size_t Write(cbyte_array_view data, boost::system::error_code& ec) override;
  void Flush(boost::system::error_code& ec) override;
  bool IsOpen() const override;
  bool IsGood() const override;

  const Options& options() const { return options_; }

 private:
  path_t NextName();
  path_t FullPath() const;
  void CloseFile();
  void Rotate();
  bool CreateStoreDirectory(boost::system::error_code& ec);

  FileSystem& fs_;
  FileStore& store_;
  const Options options_;
  const std::string name_;  // "RotatingFile[<filename>]", the start of every log line

  mutable boost::mutex mutex_;  // taken before the store's, never after
  path_t current_name_;
  std::ios_base::openmode open_mode_ = File::OPENMODE_OUT_BINARY_TRUNCATE;
  time_t name_time_ = 0;
  size_t name_counter_ = 0;
  std::unique_ptr<File> file_;
  uint64_t current_size_ = 0;
};

// A rotating file with its own real file system and store, built from one options record.
// Building it scans and trims the store's directory.
class FileRotation {
 public:
  struct Options {
    // The store is the parent directory of `file` (empty without one) with default limits and
    // no prefix; the rotating file is its last component with the default policy.
    explicit Options(const path_t& file);
    // Children "store" (FileStore::Options) and "file" (RotatingFile::Options), both required
    // (ptree_bad_path).
    explicit Options(const boost::property_tree::ptree& tree);

    bool IsValid() const;
    std::string ToString() const;  // "{ store: ..., file: ... }"

    FileStore::Options store;
    RotatingFile::Options file;
  };

  explicit FileRotation(const Options& options);
  ~FileRotation();
  FileRotation(const FileRotation&) = delete;
  FileRotation& operator=(const FileRotation&) = delete;

  // Lives as long as the rotation.
  RotatingFile& file() { return *file_; }
  const Options& options() const { return options_; }

 private:
  const Options options_;
  std::unique_ptr<FileSystem> fs_;
  std::unique_ptr<FileStore> store_;
  std::unique_ptr<RotatingFile> file_;
};

}  // namespace filesystem
}  // namespace kova

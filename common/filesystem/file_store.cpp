/*
 * Keeps a list of a directory's files with a running byte total, and deletes from the front until
 * the limits on count, total size and free space hold. Scan() rebuilds the list from disk and
 * Store() appends one file; both then trim. Scan(), Store(), CheckLimits() and Trim() take mutex_
 * and call DoTrim() or DoCheckLimits(), which expect it to be held already, as boost::mutex is not
 * recursive. total_size_ must equal the sum of the listed sizes, so the two are changed together.
 */
#include "common/filesystem/file_store.h"

#include <algorithm>
#include <memory>

#include <boost/property_tree/ptree.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/log.h"
#include "common/string_format.h"
#include "common/units.h"

namespace kova {
namespace filesystem {
namespace {

const char* Sign(uint64_t value, uint64_t limit) { return value < limit ? "<" : (value > limit ? ">" : "="); }

// Looks at the last path component alone. A name shorter than the prefix does not match: for the
// prefix "core." and the name "co", compare() sees two characters against five and returns
// nonzero.
bool HasPrefix(const path_t& name, const std::string& prefix) {
  return prefix.empty() || name.filename().string().compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

FileStore::Options::Options(const path_t& p) : path(p) {}

// The path is read in the initializer list, so a missing one throws before the other keys are
// read. The other fields already hold their defaults when the body runs, so each can be passed as
// its own fallback.
FileStore::Options::Options(const boost::property_tree::ptree& tree) : path(tree.get<path_t>("path")) {
  min_free_space = tree.get<uint64_t>("min_free_space", min_free_space, units::SizeTranslator());
  max_size = tree.get<uint64_t>("max_size", max_size, units::SizeTranslator());
  max_files = tree.get<uint64_t>("max_files", max_files);
  prefix = tree.get<std::string>("prefix", prefix);
}

// A min_free_space of 0 is accepted and switches that limit off, since the available space cannot
// be below 0.
bool FileStore::Options::IsValid() const { return !path.empty() && max_size != 0 && max_files != 0; }

std::string FileStore::Options::ToString() const {
  return string_format("{ path: '%s', min_free_space: %s, max_size: %s, max_files: %ju }", path.string().c_str(),
                       units::size_format(min_free_space).c_str(), units::size_format(max_size).c_str(),
                       static_cast<uintmax_t>(max_files));
}

// ---------------------------------------------------------------------------------------------
// FileStore

FileStore::FileStore(const Options& options, FileSystem& fs)
    : fs_(fs), options_(options), name_(string_format("FileStore[%s]", options.path.string().c_str())) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s is being created", name_.c_str());
  Scan();
}

FileStore::~FileStore() {
  KOVA_CORE_LOG(log_level::kDebug).put("%s is being destroyed", name_.c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  files_.clear();
  total_size_ = 0;
}

// Keeps only the file name, which DoTrim() joins to the store's directory again. When ec is set
// the result is incomplete, and both callers drop it.
FileStore::FileInfo FileStore::GetFileInfo(const path_t& file, boost::system::error_code& ec) {
  FileInfo info;
  info.name = file.filename();
  info.size = fs_.FileSize(file, ec);
  // Skipped after a failed size query, so ec keeps the first error.
  if (!ec) info.time = fs_.LastWriteTime(file, ec);
  if (ec) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("%s Failed to get info for file '%s': %i-%s", name_.c_str(), file.string().c_str(), ec.value(),
             ec.message().c_str());
  }
  return info;
}

void FileStore::Scan() {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Scan", name_.c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Cleared before the disk is read, so a missing directory, or a throw while opening it, leaves
  // an empty list and a zero total.
  total_size_ = 0;
  files_.clear();
  if (!fs_.DirectoryExists(options_.path)) {
    KOVA_CORE_LOG(log_level::kDebug).put("%s Scan - directory does not exist", name_.c_str());
    return;
  }
  std::unique_ptr<Directory> directory(fs_.GetDirectory(options_.path));
  for (const boost::filesystem::directory_entry& entry : directory->Entries()) {
    const path_t& full = entry.path();
    // status() follows symbolic links, so a link to a regular file is listed too. Subdirectories
    // are skipped, not entered.
    if (!boost::filesystem::is_regular_file(entry.status())) {
      KOVA_CORE_LOG(log_level::kDebug)
          .put("%s Scan - not a file '%s'", name_.c_str(), full.filename().string().c_str());
      continue;
    }
    if (!HasPrefix(full, options_.prefix)) {
      KOVA_CORE_LOG(log_level::kDebug)
          .put("%s Scan - file '%s' does not have the prefix '%s'", name_.c_str(), full.filename().string().c_str(),
               options_.prefix.c_str());
      continue;
    }
    KOVA_CORE_LOG(log_level::kDebug).put("%s Scan - found file '%s'", name_.c_str(), full.filename().string().c_str());
    boost::system::error_code ec;
    FileInfo info = GetFileInfo(full, ec);
    if (ec) {
      KOVA_CORE_LOG(log_level::kWarning)
          .put("%s Scan - skipping file '%s': %i-%s", name_.c_str(), full.string().c_str(), ec.value(),
               ec.message().c_str());
      continue;
    }
    total_size_ += info.size;
    files_.push_back(std::move(info));
  }
  // DoTrim() deletes from the front, so this order decides which files go first. Times are whole
  // seconds and std::sort is not stable, so files written in the same second may come in either
  // order.
  std::sort(files_.begin(), files_.end(), [](const FileInfo& a, const FileInfo& b) { return a.time < b.time; });
  if (!files_.empty()) {
    KOVA_CORE_LOG(log_level::kDebug)
        .put("%s Scan - found %zu file(s), oldest '%s' @ %s, newest '%s' @ %s", name_.c_str(), files_.size(),
             files_.front().name.string().c_str(), format_fs_time(files_.front().time).c_str(),
             files_.back().name.string().c_str(), format_fs_time(files_.back().time).c_str());
  }
  DoTrim();
}

void FileStore::Store(const path_t& file) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Store '%s'", name_.c_str(), file.string().c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  // With the directory "/d", the bare name "a.log" becomes "/d/a.log", while a name with a parent
  // path is used as given.
  const path_t full = file.has_parent_path() ? file : options_.path / file;
  if (!HasPrefix(full, options_.prefix)) {
    KOVA_CORE_LOG(log_level::kDebug)
        .put("%s Store - file '%s' does not have the prefix '%s'", name_.c_str(), full.filename().string().c_str(),
             options_.prefix.c_str());
    return;
  }
  boost::system::error_code ec;
  FileInfo info = GetFileInfo(full, ec);
  if (ec) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("%s Store - skipping file '%s': %i-%s", name_.c_str(), full.string().c_str(), ec.value(),
             ec.message().c_str());
  } else {
    total_size_ += info.size;
    // Appended without sorting, so the file counts as the newest whatever its write time, until
    // the next Scan() sorts the list again.
    files_.push_back(std::move(info));
  }
  // Runs even when the file could not be read, since free space may have dropped in the meantime.
  DoTrim();
}

bool FileStore::CheckLimits() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  return DoCheckLimits();
}

void FileStore::Trim() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  DoTrim();
}

uint64_t FileStore::AvailableSpace(int failure_level, bool* failed) {
  boost::system::error_code ec;
  boost::filesystem::space_info space = fs_.Space(options_.path, ec);
  if (failed != nullptr) *failed = static_cast<bool>(ec);
  if (ec) {
    KOVA_CORE_LOG(failure_level)
        .put("%s Couldn't get info on free space for '%s'", name_.c_str(), options_.path.string().c_str());
    return options_.min_free_space;
  }
  return space.available;
}

bool FileStore::DoCheckLimits() {
  const uint64_t count = files_.size();
  // The limits are inclusive: with max_files at 1000, a store of 1000 files is within the limit
  // and one of 1001 is not.
  const bool count_ok = options_.max_files >= count;
  const bool size_ok = total_size_ <= options_.max_size;
  const uint64_t available = AvailableSpace(log_level::kWarning);
  const bool space_ok = available >= options_.min_free_space;
  const bool ok = count_ok && size_ok && space_ok;
  KOVA_CORE_LOG(log_level::kDebug)
      .put("%s CheckLimits - %s: num files %ju %s max %ju, total size %s %s max %s, fs free space %s %s min %s",
           name_.c_str(), ok ? "OK" : "OUT", static_cast<uintmax_t>(count), Sign(count, options_.max_files),
           static_cast<uintmax_t>(options_.max_files), units::size_format(total_size_).c_str(),
           Sign(total_size_, options_.max_size), units::size_format(options_.max_size).c_str(),
           units::size_format(available).c_str(), Sign(available, options_.min_free_space),
           units::size_format(options_.min_free_space).c_str());
  return ok;
}

void FileStore::DoTrim() {
  if (DoCheckLimits()) {
    KOVA_CORE_LOG(log_level::kDebug).put("%s Trim - nothing to do", name_.c_str());
    return;
  }
  KOVA_CORE_LOG(log_level::kDebug).put("%s Trim - processing", name_.c_str());
  bool count_ok = true;
  bool size_ok = true;
  bool space_ok = true;
  bool space_failure_logged = false;
  bool done = false;
  // With max_size 100 and three files of 40 bytes, the total is 120; removing the oldest leaves 80
  // and the loop stops, provided the other limits hold. If free space stays too low whatever is
  // deleted, the loop goes through the entire list and the incomplete error is logged.
  for (auto it = files_.begin(); it != files_.end();) {
    const std::string name = it->name.string();
    KOVA_CORE_LOG(log_level::kDebug).put("%s Trim - trying to remove '%s'", name_.c_str(), name.c_str());
    boost::system::error_code ec;
    fs_.Remove(options_.path / it->name, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
      KOVA_CORE_LOG(log_level::kError)
          .tag("errorCode:CMN50")
          .put("%s Trim - failed to remove file '%s': %i-%s", name_.c_str(), name.c_str(), ec.value(),
               ec.message().c_str());
      // The file stays listed and counted, and the loop moves on to the next newer one, so a
      // single undeletable file does not block the trim.
      ++it;
      continue;
    }
    // Removed, or already gone behind our back: either way it no longer counts.
    total_size_ -= it->size;
    // The entry is destroyed here, so its size has to be subtracted before this.
    it = files_.erase(it);
    count_ok = options_.max_files >= files_.size();
    size_ok = total_size_ <= options_.max_size;
    // An unreadable free space is warned about once per trim, then logged at debug level.
    bool space_failed = false;
    // Free space is queried again after each removal because it cannot be worked out from the file
    // sizes: other programs may write to the same file system.
    space_ok = AvailableSpace(space_failure_logged ? log_level::kDebug : log_level::kWarning, &space_failed) >=
               options_.min_free_space;
    space_failure_logged = space_failure_logged || space_failed;
    if (count_ok && size_ok && space_ok) {
      KOVA_CORE_LOG(log_level::kDebug).put("%s Trim - done", name_.c_str());
      done = true;
      break;
    }
  }
  if (!done && !(count_ok && size_ok && space_ok)) {
    KOVA_CORE_LOG(log_level::kError).tag("errorCode:CMN50").put("%s Trim - incomplete", name_.c_str());
  }
  // The result is ignored; the call is for its log line with the final figures.
  DoCheckLimits();
}

}  // namespace filesystem
}  // namespace kova

/*
 * Writes bytes into a current file and, once it is full, closes it and passes its name to the
 * store. Write does the work lazily: it enters at choosing a name, opening or writing, depending
 * on the state the last call left, and runs on from there. Open merely saves a mode for later
 * files, and Close ends the current one early. The name, size and file pointer are shared under
 * mutex_, which the private helpers expect to be held already. FileRotation builds the file
 * system, store and file that work together.
 */
#include "common/filesystem/rotating_file.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/log.h"
#include "common/string_format.h"
#include "common/units.h"

namespace kova {
namespace filesystem {
namespace {

// Bounds the names one Write tries, so that endless clashes end in file_exists.
constexpr size_t kNameAttempts = 65536;

const char* Sign(uint64_t value, uint64_t limit) { return value < limit ? "<" : (value > limit ? ">" : "="); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

FileRotationPolicy::FileRotationPolicy() = default;

FileRotationPolicy::FileRotationPolicy(boost::optional<const boost::property_tree::ptree&> tree) {
  // The member initializer has already run, so the fallback passed here is 104857600. A size of 0
  // would be kept and is left for IsValid to reject.
  if (tree) max_size = tree->get<uint64_t>("max_size", max_size, units::SizeTranslator());
}

bool FileRotationPolicy::IsValid() const { return max_size != 0; }

std::string FileRotationPolicy::ToString() const {
  return string_format("{ max_size: %s }", units::size_format(max_size).c_str());
}

RotatingFile::Options::Options(const path_t& name) : filename(name) {}

RotatingFile::Options::Options(const boost::property_tree::ptree& tree)
    : filename(tree.get<std::string>("filename")), rotation_policy(tree.get_child_optional("rotation_policy")) {}

bool RotatingFile::Options::IsValid() const { return !filename.empty() && rotation_policy.IsValid(); }

std::string RotatingFile::Options::ToString() const {
  return string_format("{ filename: '%s', rotation policy: %s }", filename.string().c_str(),
                       rotation_policy.ToString().c_str());
}

// In the initializers `file` is the parameter, not the member. "/var/log/app.txt" gives the store
// "/var/log" and the name "app.txt".
FileRotation::Options::Options(const path_t& file) : store(file.parent_path()), file(file.filename()) {}

FileRotation::Options::Options(const boost::property_tree::ptree& tree)
    : store(tree.get_child("store")), file(tree.get_child("file")) {}

bool FileRotation::Options::IsValid() const { return store.IsValid() && file.IsValid(); }

std::string FileRotation::Options::ToString() const {
  return string_format("{ store: %s, file: %s }", store.ToString().c_str(), file.ToString().c_str());
}

// ---------------------------------------------------------------------------------------------
// RotatingFile

RotatingFile::RotatingFile(const Options& options, FileStore& store, FileSystem& fs)
    : fs_(fs), store_(store), options_(options),
      name_(string_format("RotatingFile[%s]", options.filename.string().c_str())) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s is being created", name_.c_str());
}

RotatingFile::~RotatingFile() {
  KOVA_CORE_LOG(log_level::kDebug).put("%s is being destroyed", name_.c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (file_ && !current_name_.empty()) {
    // Rotate calls the store, which may throw, and an exception must not leave a destructor.
    try {
      Rotate();
    } catch (const std::exception& e) {
      KOVA_CORE_LOG(log_level::kDebug).put("%s Error Rotating %s", name_.c_str(), e.what());
    }
  }
  file_.reset();
}

path_t RotatingFile::FullPath() const { return store_.options().path / current_name_; }

path_t RotatingFile::NextName() {
  const time_t now = time(nullptr);
  const std::string stem = options_.filename.stem().string();
  const std::string extension = options_.filename.extension().string();
  const std::string seconds = string_format("%lu", static_cast<unsigned long>(now));
  // For out.txt in second 1700000000 the names run out_1700000000.txt, out_1700000000+001.txt,
  // out_1700000000+002.txt; a new second starts again without a counter.
  if (now == name_time_) {
    ++name_counter_;
    return string_format("%s_%s+%03zu%s", stem.c_str(), seconds.c_str(), name_counter_, extension.c_str());
  }
  name_time_ = now;
  name_counter_ = 0;
  return string_format("%s_%s%s", stem.c_str(), seconds.c_str(), extension.c_str());
}

void RotatingFile::CloseFile() {
  KOVA_CORE_LOG(log_level::kDebug).put("%s CloseFile", name_.c_str());
  // Destroying the File closes it. current_name_ is kept, because the callers still need it to
  // measure or store the file.
  file_.reset();
  current_size_ = 0;
}

void RotatingFile::Rotate() {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Rotate", name_.c_str());
  // Closing comes first so that buffered bytes are written out before the store gets the name; the
  // name is cleared last because Store takes it.
  CloseFile();
  store_.Store(current_name_);
  current_name_.clear();
}

bool RotatingFile::CreateStoreDirectory(boost::system::error_code& ec) {
  fs_.CreateDirectories(store_.options().path, ec);
  // With the Boost file system a success also clears `ec`, which matters because FileImpl::Open
  // sets it only on failure.
  if (!ec) return true;
  KOVA_CORE_LOG(log_level::kDebug)
      .put("%s Write: failed to create directories: %i-%s", name_.c_str(), ec.value(), ec.message().c_str());
  return false;
}

void RotatingFile::Open(std::ios_base::openmode mode, boost::system::error_code&) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Open: saving openmode x%02X", name_.c_str(), static_cast<unsigned>(mode));
  boost::unique_lock<boost::mutex> lock(mutex_);
  open_mode_ = mode;
}

void RotatingFile::Close(boost::system::error_code&) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Close", name_.c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  // The object stays usable: the next Write starts a new file.
  if (file_ && !current_name_.empty()) Rotate();
}

void RotatingFile::Flush(boost::system::error_code& ec) {
  KOVA_CORE_LOG(log_level::kDebug).put("%s Flush", name_.c_str());
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (file_ && file_->IsOpen()) file_->Flush(ec);
}

bool RotatingFile::IsOpen() const {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // False before the first write and again after a rotation, although the next Write opens a file
  // by itself.
  return file_ && file_->IsOpen();
}

bool RotatingFile::IsGood() const {
  boost::unique_lock<boost::mutex> lock(mutex_);
  return file_ && file_->IsGood();
}

size_t RotatingFile::Write(cbyte_array_view data, boost::system::error_code& ec) {
  const uint64_t n = data.size();
  const uint64_t max_size = options_.rotation_policy.max_size;
  boost::unique_lock<boost::mutex> lock(mutex_);
  KOVA_CORE_LOG(log_level::kDebug)
      .put("%s Write: %s + %s %s %s", name_.c_str(), units::size_format(current_size_).c_str(),
           units::size_format(n).c_str(), Sign(current_size_ + n, max_size), units::size_format(max_size).c_str());

  // The steps run in this order, and each one taken leads into the next.
  enum { kChooseName, kOpen, kWrite } step = kChooseName;
  if (file_) {
    if (file_->IsGood()) {
      // The bytes start the next file rather than push this one past its limit; a write larger
      // than the limit into an empty file still goes there whole.
      if (file_->IsOpen() && current_size_ != 0 && current_size_ + n > max_size) Rotate();
      // Rotate has emptied file_ if the bytes did not fit, so the same test then sends them to a
      // new name.
      step = file_ && file_->IsOpen() ? kWrite : kChooseName;
    } else {
      KOVA_CORE_LOG(log_level::kDebug).put("%s Write: '%s' is not good", name_.c_str(), current_name_.string().c_str());
      // Closed before it is measured, so that bytes still buffered count towards the size.
      CloseFile();
      boost::system::error_code size_ec;
      uintmax_t size = fs_.FileSize(FullPath(), size_ec);
      // A size that cannot be read is treated like an empty file. This is also the way back from a
      // failed open: no file is found, and the same name is tried again.
      if (!size_ec && size != 0) {
        store_.Store(current_name_);
        current_name_.clear();
        step = kChooseName;
      } else {
        step = kOpen;  // nothing worth keeping there: open the same name again
      }
    }
  }

  if (step == kChooseName) {
    // The directory is made before names are tried, so a store path that is not a directory
    // fails here with the creation's error rather than in the existence test of a name below it.
    if (!CreateStoreDirectory(ec)) return 0;
    bool found = false;
    for (size_t attempt = 0; attempt < kNameAttempts && !found; ++attempt) {
      // The counter only knows this object's names. If an earlier run left out_1700000000.txt in
      // the same second, the second round moves on to +001.
      current_name_ = NextName();
      found = !fs_.Exists(FullPath());
    }
    if (!found) {
      KOVA_CORE_LOG(log_level::kDebug)
          .put("%s Write: failed to find new name for a file (last tried '%s')", name_.c_str(),
               current_name_.string().c_str());
      ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
      return 0;
    }
    step = kOpen;
  }

  if (step == kOpen) {
    // Repeated because a retry of the same name skips the step above, and the directory may have
    // gone since.
    if (!CreateStoreDirectory(ec)) return 0;
    file_.reset();
    file_.reset(fs_.GetFile(FullPath()));
    file_->Open(open_mode_, ec);
    // file_ stays set though nothing is open, so the next Write finds it not good and goes through
    // the recovery branch.
    if (ec) {
      KOVA_CORE_LOG(log_level::kDebug)
          .put("%s Write: failed to open file '%s': %i-%s", name_.c_str(), current_name_.string().c_str(), ec.value(),
               ec.message().c_str());
      return 0;
    }
  }

  const size_t written = file_->Write(data, ec);
  current_size_ += written;
  if (ec) {
    KOVA_CORE_LOG(log_level::kDebug)
        .put("%s Write: failed to write to file '%s': %i-%s", name_.c_str(), current_name_.string().c_str(),
             ec.value(), ec.message().c_str());
    // A file whose write failed is finished at once, with the bytes that did get in. Rotate takes
    // no error code, so `ec` keeps the write's failure.
    Rotate();
    return written;
  }
  // With a limit of 100 and 80 bytes held, a write of 20 fits and finishes the file here, while a
  // write of 30 has already gone to a new file. A single write of 250 into an empty file also ends
  // it here.
  if (current_size_ >= max_size) Rotate();
  return written;
}

// ---------------------------------------------------------------------------------------------
// FileRotation

FileRotation::FileRotation(const Options& options)
    : options_(options),
      fs_(make_filesystem()),
      store_(new FileStore(options_.store, *fs_)),
      file_(new RotatingFile(options_.file, *store_, *fs_)) {}

FileRotation::~FileRotation() {
  // Reverse order of construction: the last file reaches the store before the store goes.
  file_.reset();
  // The declaration order of the members matters as well: construction follows it, and store_ is
  // built on *fs_, file_ on both.
  store_.reset();
  fs_.reset();
}

}  // namespace filesystem
}  // namespace kova

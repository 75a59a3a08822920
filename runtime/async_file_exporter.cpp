/*
 * Moves reports from the calling thread to disk one at a time. Process serializes and queues a
 * report, schedule posts a callback unless one is pending, and the callback writes one entry and
 * posts again while others remain. The mutex covers the queue and scheduled_, but not
 * serialization or the write, so a slow disk does not hold up callers. Callbacks refer to the
 * exporter weakly, so entries still queued when it is destroyed are not written.
 */
#include "runtime/async_file_exporter.h"

#include <exception>

#include <boost/system/system_error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/string_format.h"
#include "metrics/log.h"
#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace metrics {

AsyncFileExporter::Options::Options(const boost::filesystem::path& path) : file(path) {}

AsyncFileExporter::Options::Options(const boost::property_tree::ptree& tree) : file(tree.get_child("output")) {
  // An absent or unreadable size keeps the default of 5.
  if (boost::optional<size_t> size = tree.get_optional<size_t>("max_report_queue_size")) max_report_queue_size = *size;
}

bool AsyncFileExporter::Options::valid() const { return file.IsValid() && max_report_queue_size > 1; }

std::string AsyncFileExporter::Options::to_string() const {
  return string_format("{ file: %s, max_report_queue_size: %zu }", file.ToString().c_str(), max_report_queue_size);
}

AsyncFileExporter::AsyncFileExporter(const std::string& name, const Options& options, kova::Dispatcher& dispatcher,
                                     MetricKey& key, const tags& tags)
    : dispatcher_(dispatcher),
      name_(name),
      options_(options),
      rotation_(options.file),
      stats_(key, tags),
      data_written_(key.key("data/written"), tags),
      file_write_errors_(key.key("file/write/errors"), tags),
      file_write_ok_(key.key("file/write/ok"), tags),
      queue_(ExporterQueueMetrics(*key.key("queue"), tags)) {
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("%s configured with %s", name_.c_str(), options_.to_string().c_str());
}

AsyncFileExporter::~AsyncFileExporter() { KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s destroyed", name_.c_str()); }

void AsyncFileExporter::Process(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s processing report", name_.c_str());
  // Done before the mutex is taken, so several threads can serialize at once. An empty buffer
  // means failure and counts the report as dropped.
  boost::intrusive_ptr<kova::SharedBuffer> buffer = serialize(report);
  if (!buffer) {
    ++*stats_.report_dropped;
    KOVA_METRICS_LOG(kova::log_level::kError).tag("errorCode:MXLIB301").put("%s failed to serialize report", name_.c_str());
    return;
  }
  // Counts serialized reports, including those the queue drops later, so it can exceed
  // report_submitted.
  ++*stats_.report_processed;
  boost::mutex::scoped_lock lock(mutex_);
  queue_.push(buffer);
  // The newest reports are kept; the dropped ones leave through pop, as queue "egress".
  while (queue_.size() > options_.max_report_queue_size) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s discarding report from the queue", name_.c_str());
    boost::intrusive_ptr<kova::SharedBuffer> dropped;
    queue_.pop(dropped);
  }
  schedule();
}

void AsyncFileExporter::schedule() {
  if (scheduled_) {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s schedule - already scheduled", name_.c_str());
    return;
  }
  // Post runs with mutex_ held and callback locks the same non-recursive mutex, so the dispatcher
  // must not run the function inside Post.
  scheduled_ = true;
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s schedule - posting callback", name_.c_str());
  boost::weak_ptr<AsyncFileExporter> self = shared_from_this();
  // Copied so that the callback can still log the name after the exporter is gone.
  std::string name = name_;
  dispatcher_.Post([self, name] { callback_(self, name); });
}

void AsyncFileExporter::callback_(const boost::weak_ptr<AsyncFileExporter>& self, const std::string& name) {
  if (boost::shared_ptr<AsyncFileExporter> exporter = self.lock()) {
    exporter->callback();
  } else {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s ignoring callback - already destroyed", name.c_str());
  }
}

void AsyncFileExporter::callback() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s callback", name_.c_str());
  boost::intrusive_ptr<kova::SharedBuffer> buffer;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (!queue_.pop(buffer)) {
      // Cleared under the same lock as the failed pop, so a report pushed right after it finds the
      // flag down and posts a new callback.
      scheduled_ = false;
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s callback executed with an empty queue", name_.c_str());
      return;
    }
  }
  // Runs without the mutex. The entry is already off the queue, so a failed write is not retried.
  if (write(buffer)) ++*stats_.report_submitted;
  // The flag stays set through the write so that no second write can interleave with it.
  boost::mutex::scoped_lock lock(mutex_);
  scheduled_ = false;
  // Reports queued during the write found the flag set and posted nothing, so they depend on this
  // call.
  if (!queue_.empty()) schedule();
}

bool AsyncFileExporter::write(const boost::intrusive_ptr<kova::SharedBuffer>& buffer) {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s writing buffer (%zu bytes)", name_.c_str(), buffer->size());
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s writing %zu bytes", name_.c_str(), buffer->size());
  boost::system::error_code ec;
  size_t written = 0;
  // Exceptions are turned into error codes because one that left callback would skip the reset of
  // scheduled_, and every later schedule would then return without posting.
  try {
    written = rotation_.file().Write(kova::cbyte_array_view(buffer->data(), buffer->size()), ec);
  } catch (const boost::system::system_error& e) {
    ec = e.code();  // the file system layer throws where a path cannot be examined
  } catch (const std::exception&) {
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
  if (ec) {
    KOVA_METRICS_LOG(kova::log_level::kError)
        .tag("errorCode:MXLIB3")
        .put("%s failed to write %zu bytes to '%s' (error: %i-%s)", name_.c_str(), buffer->size(),
             options_.file.file.filename.string().c_str(), ec.value(), ec.message().c_str());
    ++*file_write_errors_;
  } else {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s successfully wrote %zu bytes", name_.c_str(), written);
    ++*file_write_ok_;
  }
  // After an exception written is still 0, so nothing is added to the byte count.
  data_written_->update(written);
  // A short write returns false, and callback then leaves report_submitted unchanged.
  return written == buffer->size();
}

}  // namespace metrics
}  // namespace kova

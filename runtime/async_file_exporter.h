// kova::metrics::AsyncFileExporter: the base of the collector's file exporters. Each report is
// serialized on the caller's thread, queued, and written from a callback posted to the
// exporter's dispatcher through a FileRotation that keeps the output in a bounded directory.
// TextExporter (text_exporter.h) and ProtoExporter (proto_exporter.h) add the serialization.
// Failure: a failed or short write loses its entry (logged MXLIB3, counted); past
// max_report_queue_size the oldest queued reports are dropped. Threads: Process from any thread; at most one write runs at a time, so a file holds
// whole entries only even on a dispatcher with several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/filesystem/rotating_file.h"
#include "runtime/exporter_queue.h"
#include "runtime/metrics_exporter.h"

namespace kova {
namespace metrics {

class AsyncFileExporter : public MetricsExporter, public boost::enable_shared_from_this<AsyncFileExporter> {
 public:
  struct Options {
    // The store is the path's parent directory, the rotating file its name.
    explicit Options(const boost::filesystem::path& path);
    // The exporter's subtree: "output" (required, ptree_bad_path) and "max_report_queue_size".
    explicit Options(const boost::property_tree::ptree& tree);

    bool valid() const;  // a valid file and max_report_queue_size > 1
    std::string to_string() const;  // "{ file: ..., max_report_queue_size: 5 }"

    kova::filesystem::FileRotation::Options file;
    size_t max_report_queue_size = 5;  // reports waiting to be written, at most
  };

  AsyncFileExporter(const std::string& name, const Options& options, kova::Dispatcher& dispatcher, MetricKey& key,
                    const tags& tags);
  ~AsyncFileExporter() override;

  void Process(const ::ostrim::kova::metrics::MetricsReportMsg& report) override;

 protected:
  const std::string& name() const { return name_; }
  MetricsExporterStats& stats() { return stats_; }

 private:
  // With mutex_ held.
  void schedule();
  static void callback_(const boost::weak_ptr<AsyncFileExporter>& self, const std::string& name);
  void callback();
  bool write(const boost::intrusive_ptr<kova::SharedBuffer>& buffer);

  kova::Dispatcher& dispatcher_;
  const std::string name_;
  const Options options_;
  kova::filesystem::FileRotation rotation_;
  MetricsExporterStats stats_;
  Metric<CumulativeSizeCounterT<uint64_t>> data_written_;
  Metric<UnitCounterT<uint64_t>> file_write_errors_;
  Metric<UnitCounterT<uint64_t>> file_write_ok_;
  boost::mutex mutex_;
  bool scheduled_ = false;  // a callback is posted or its write is running
  ExporterQueue queue_;
};

}  // namespace metrics
}  // namespace kova

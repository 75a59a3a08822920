// Publishers that put each pass into the log (component "kova-metrics"): one record per pass
// ("METRICS report for '/' {", a line per metric, "}") or one record per metric
// ("METRICS /kova/a = 1"). Only metrics with a text are written.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

#include "metrics/publisher.h"

namespace kova {
namespace metrics {

struct LogPublisherOptions {
  // The defaults below.
  LogPublisherOptions();
  // Keys "level" (0..6; 0 also warns that records are at NONE; anything else warns and keeps
  // the default) and "multiline". Missing or unreadable values keep the defaults silently.
  explicit LogPublisherOptions(const boost::property_tree::ptree& tree);

  int32_t level = 4;       // log level of the metric records, 0 to 6; default 4 (info)
  bool multiline = false;  // one record per metric (true) or per pass (false); default false
};

namespace impl {
class LogReporter;
}  // namespace impl

// "log".
class LogPublisher : public Publisher {
 public:
  explicit LogPublisher(const LogPublisherOptions& options);
  ~LogPublisher() override;

  const LogPublisherOptions& options() const { return options_; }

 private:
  Reporter* ReportImpl() override;

  LogPublisherOptions options_;
  std::unique_ptr<impl::LogReporter> reporter_;
};

}  // namespace metrics
}  // namespace kova

#include "metrics/log_publisher.h"

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "metrics/log.h"
#include "metrics/metric_key.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {

LogPublisherOptions::LogPublisherOptions() = default;

LogPublisherOptions::LogPublisherOptions(const boost::property_tree::ptree& tree) {
  if (boost::optional<int32_t> value = tree.get_optional<int32_t>("level")) {
    if (*value >= 0 && *value <= 6) {
      level = *value;
      if (level == 0) {
        KOVA_METRICS_LOG(kova::log_level::kWarning).put("Metrics: log publisher level is set to NONE");
      }
    } else {
      KOVA_METRICS_LOG(kova::log_level::kWarning)
          .put("Metrics: invalid level %i for log publisher - using default %i", static_cast<int>(*value),
               static_cast<int>(level));
    }
  }
  if (boost::optional<bool> value = tree.get_optional<bool>("multiline")) multiline = *value;
}

namespace impl {

namespace {
// "path[tags] = text" or "path = text".
void append_metric(std::string& out, const std::string& path, const MetricData& data) {
  out += path;
  if (!data.tags.empty()) {
    out += '[';
    out += data.tags;
    out += ']';
  }
  out += " = ";
  out += data.str;
}
}  // namespace

// Appends every metric below the root to the pass's record.
class SingleLineReporter : public Reporter {
 public:
  explicit SingleLineReporter(std::string* line) : line_(line) {}

 private:
  Reporter* subkey_impl(const std::string&) override { return this; }
  void set_impl(const std::string& path, const MetricKey&, const MetricData& data) override {
    if (data.str.empty()) return;
    *line_ += '\n';
    append_metric(*line_, path, data);
  }
  void done_impl() override {}

  std::string* line_;
};

// Logs every metric below the root as a record of its own.
class MultiLineReporter : public Reporter {
 public:
  explicit MultiLineReporter(int32_t level) : level_(level) {}

 private:
  Reporter* subkey_impl(const std::string&) override { return this; }
  void set_impl(const std::string& path, const MetricKey&, const MetricData& data) override {
    if (data.str.empty()) return;
    std::string text;
    append_metric(text, path, data);
    KOVA_METRICS_LOG(level_).put("METRICS %s", text.c_str());
  }
  void done_impl() override {}

  int32_t level_;
};

// The reporter of the root level: opens the single-line record at the root key and logs it
// when the root level is done.
class LogReporter : public Reporter {
 public:
  explicit LogReporter(const LogPublisherOptions* options) : options_(options) {
    if (options_->multiline) {
      inner_.reset(new MultiLineReporter(options_->level));
    } else {
      inner_.reset(new SingleLineReporter(&line_));
    }
  }

 private:
  Reporter* subkey_impl(const std::string&) override { return inner_.get(); }
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override {
    // An instance of the root is a metric of its own; taking it for the root would replace the
    // record's header and lose its value.
    if (key.is_instance()) {
      (*inner_)(path, key, data);
      return;
    }
    if (!options_->multiline) line_ = "METRICS report for '" + key.name() + "' {";
  }
  void done_impl() override {
    if (line_.empty()) return;
    line_ += "\n}";
    KOVA_METRICS_LOG(options_->level).put("%s", line_.c_str());
    line_.clear();
  }

  const LogPublisherOptions* options_;
  std::string line_;
  std::unique_ptr<Reporter> inner_;
};

}  // namespace impl

LogPublisher::LogPublisher(const LogPublisherOptions& options)
    : Publisher("log"), options_(options), reporter_(new impl::LogReporter(&options_)) {}

LogPublisher::~LogPublisher() = default;

Reporter* LogPublisher::ReportImpl() { return reporter_.get(); }

}  // namespace metrics
}  // namespace kova

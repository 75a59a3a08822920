/*
 * Formats each reported metric as a text line and writes it to a rotating file. ReportImpl hands
 * out one reporter, which returns itself for every subkey, so a single object serves the whole
 * tree and tells metrics apart by path. The time text is shared by the lines of a pass and renewed
 * only on an empty path, so the root has to be reported first.
 */
#include "metrics/text_publisher.h"

#include <ctime>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/array_view.h"
#include "metrics/log.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {

class TextPublisher::impl : public Reporter {
 public:
  explicit impl(const filesystem::FileRotation::Options& options) : rotation_(options) {}

 private:
  Reporter* subkey_impl(const std::string&) override { return this; }

  void set_impl(const std::string& path, const MetricKey&, const MetricData& data) override {
    // Stamped before the check for empty text, so a root without text still renews the time.
    if (path.empty()) StampTime();
    if (data.str.empty()) return;
    std::string line = "[";
    line += time_text_;
    line += "] METRICS ";
    line += path;
    if (!data.tags.empty()) {
      line += '[';
      line += data.tags;
      line += ']';
    }
    line += " = ";
    line += data.str;
    line += '\n';
    try {
      boost::system::error_code ec;  // the rotating file logs its own failures
      rotation_.file().Write(cbyte_array_view(reinterpret_cast<const uint8_t*>(line.data()), line.size()), ec);
    } catch (const std::exception& e) {
      // The exception ends here: this line is given up, but the pass can go on to the next metric.
      KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: Exception during text publisher file write %s", e.what());
    }
  }

  void done_impl() override {}

  // gmtime_r: the static buffer of gmtime is shared with the rest of the process.
  void StampTime() {
    std::time_t now = std::time(nullptr);
    std::tm utc;
    // strftime returns 0 when the result does not fit and leaves the buffer unspecified, hence the
    // fallback text.
    if (gmtime_r(&now, &utc) == nullptr ||
        std::strftime(time_text_, sizeof(time_text_), "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
      std::snprintf(time_text_, sizeof(time_text_), "%s", "<INVALID-TIME>");
    }
  }

  filesystem::FileRotation rotation_;
  char time_text_[64] = "";
};

TextPublisher::TextPublisher(const filesystem::FileRotation::Options& options)
    : Publisher("text"), impl_(new impl(options)) {}

TextPublisher::~TextPublisher() = default;

Reporter* TextPublisher::ReportImpl() { return impl_.get(); }

}  // namespace metrics
}  // namespace kova

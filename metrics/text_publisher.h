// "text": appends one line per metric with a text to a rotating file inside a bounded store,
// "[2026-01-31T12:00:00] METRICS /kova/a[x=1] = text"; every line of one pass carries the UTC
// second at which the pass reached the root key. Write failures are logged by the file itself.
#pragma once

#include <memory>

#include "common/filesystem/rotating_file.h"
#include "metrics/publisher.h"

namespace kova {
namespace metrics {

class TextPublisher : public Publisher {
 public:
  // Opens nothing: the first file is created by the first line written.
  explicit TextPublisher(const filesystem::FileRotation::Options& options);
  ~TextPublisher() override;

  class impl;

 private:
  Reporter* ReportImpl() override;

  std::unique_ptr<impl> impl_;
};

}  // namespace metrics
}  // namespace kova

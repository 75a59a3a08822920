// A metric value that is a text (type code 6): the current text being set and the text at the
// last collection. All operations take the value's spin lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/spin_lock.h"
#include "metrics/metric_value.h"

namespace kova {
namespace metrics {

class MetricString : public MetricValue {
 public:
  static constexpr uint64_t kTypeCode = 6;

  explicit MetricString(std::string initial = std::string());
  ~MetricString() override;

  // Replaces the current text.
  void update(const std::string& text);
  // Appends to the current text.
  MetricString& operator+=(const std::string& text);
  std::string current() const;
  std::string previous() const;

  // The current text (live) or the text at the last collection.
  std::string string(bool live) override;
  // Restamps the window and empties the current text.
  void reset_impl() override;
  // Restamps the window and copies the current text into the previous one.
  void collect_impl() override;
  // set_str with the current (live) or previous text.
  void serialize_impl(Serializer& serializer, bool live) const override;

 private:
  mutable SpinLock lock_;
  std::string current_;
  std::string previous_;
};

}  // namespace metrics
}  // namespace kova

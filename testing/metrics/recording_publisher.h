// Test helper: a Publisher whose reporters record every call of a publishing pass (keys with
// their path, name, tags, text and type; subkey(name); done()) with the depth of the reporter,
// and can be told to throw at the Nth key. The record outlives the publisher, which the
// registry owns and deletes, and counts that deletion.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/publisher.h"
#include "metrics/serializer.h"

namespace kova {
namespace testing {

struct ReportEvent {
  enum Kind { kSet, kSubkey, kDone };
  Kind kind = kSet;
  int pass = 0;   // 1 for the first Report() of the publisher, 2 for the next, ...
  int depth = 0;  // 0 for the reporter that Report() returned, 1 for its subkeys, ...
  std::string path;  // kSet
  std::string name;  // kSet: the key's name (data.name); kSubkey: the subkey's name
  metrics::MetricData data;  // kSet
};

class RecordingLog {
 public:
  std::vector<ReportEvent> Events() const;
  // The events of one pass (1-based), or of the last one when `pass` is 0.
  std::vector<ReportEvent> Pass(int pass = 0) const;
  // The kSet events of a pass, as "path[tags]" (or "path").
  std::vector<std::string> ReportedPaths(int pass = 0) const;
  int passes() const;
  int destroyed() const;
  void Clear();
  // The n-th key (1-based) handed to a reporter from now on throws std::runtime_error
  // "RecordingPublisher: failing at key"; once.
  void ThrowAtKey(size_t n);

  // Called by the publisher and its reporters.
  void Add(ReportEvent event);
  int BeginPass();
  void CountDestroyed();

 private:
  mutable std::mutex mutex_;
  std::vector<ReportEvent> events_;
  int passes_ = 0;
  int destroyed_ = 0;
  size_t throw_countdown_ = 0;
};

class RecordingPublisher : public metrics::Publisher {
 public:
  explicit RecordingPublisher(std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>(),
                              std::string name = "recording");
  ~RecordingPublisher() override;

  const std::shared_ptr<RecordingLog>& log() const { return log_; }

  class DepthReporter;

 private:
  metrics::Reporter* ReportImpl() override;
  DepthReporter* At(int depth);

  std::shared_ptr<RecordingLog> log_;
  std::deque<std::unique_ptr<DepthReporter>> reporters_;  // one per depth, made on demand
  int pass_ = 0;
};

}  // namespace testing
}  // namespace kova

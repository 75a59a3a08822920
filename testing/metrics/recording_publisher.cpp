/*
 * Records each reporting call as an event in a log that is shared with the test and can outlive
 * the publisher. ReportImpl opens a numbered pass and hands out the reporter for depth 0; each
 * subkey call returns the reporter one level deeper. Reporters stamp pass and depth on their
 * events, and the log guards its state with a mutex.
 */
#include "testing/metrics/recording_publisher.h"

#include <stdexcept>
#include <utility>

#include "metrics/metric_key.h"

namespace kova {
namespace testing {

std::vector<ReportEvent> RecordingLog::Events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

std::vector<ReportEvent> RecordingLog::Pass(int pass) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Pass 0 means the latest one, looked up under the same lock as the events.
  if (pass == 0) pass = passes_;
  std::vector<ReportEvent> out;
  for (const ReportEvent& event : events_) {
    if (event.pass == pass) out.push_back(event);
  }
  return out;
}

std::vector<std::string> RecordingLog::ReportedPaths(int pass) const {
  std::vector<std::string> out;
  for (const ReportEvent& event : Pass(pass)) {
    if (event.kind != ReportEvent::kSet) continue;
    // Path "cpu" with tags "host=a" becomes "cpu[host=a]".
    out.push_back(event.data.tags.empty() ? event.path : event.path + "[" + event.data.tags + "]");
  }
  return out;
}

int RecordingLog::passes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return passes_;
}

int RecordingLog::destroyed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return destroyed_;
}

void RecordingLog::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Pass numbers, the destroyed count and a pending ThrowAtKey are kept.
  events_.clear();
}

void RecordingLog::ThrowAtKey(size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  throw_countdown_ = n;
}

void RecordingLog::Add(ReportEvent event) {
  size_t failing = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    bool is_key = event.kind == ReportEvent::kSet;
    events_.push_back(std::move(event));
    // Only kSet events count down. After ThrowAtKey(2) the second one throws, and the countdown
    // then rests at 0, so later keys pass. The failing event is already stored.
    if (is_key && throw_countdown_ > 0 && --throw_countdown_ == 0) failing = 1;
  }
  if (failing) throw std::runtime_error("RecordingPublisher: failing at key");
}

int RecordingLog::BeginPass() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ++passes_;
}

void RecordingLog::CountDestroyed() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++destroyed_;
}

class RecordingPublisher::DepthReporter : public metrics::Reporter {
 public:
  DepthReporter(RecordingPublisher* publisher, int depth) : publisher_(publisher), depth_(depth) {}

 private:
  metrics::Reporter* subkey_impl(const std::string& name) override {
    ReportEvent event;
    event.kind = ReportEvent::kSubkey;
    event.name = name;
    Add(std::move(event));
    // The event carries the parent's depth; what is reported below the subkey carries depth + 1.
    return publisher_->At(depth_ + 1);
  }
  void set_impl(const std::string& path, const metrics::MetricKey&, const metrics::MetricData& data) override {
    ReportEvent event;
    event.kind = ReportEvent::kSet;
    event.path = path;
    event.name = data.name;
    event.data = data;
    Add(std::move(event));
  }
  void done_impl() override {
    ReportEvent event;
    event.kind = ReportEvent::kDone;
    Add(std::move(event));
  }
  void Add(ReportEvent event) {
    event.pass = publisher_->pass_;
    event.depth = depth_;
    publisher_->log_->Add(std::move(event));
  }

  RecordingPublisher* publisher_;
  int depth_;
};

RecordingPublisher::RecordingPublisher(std::shared_ptr<RecordingLog> log, std::string name)
    : Publisher(std::move(name)), log_(std::move(log)) {}

RecordingPublisher::~RecordingPublisher() { log_->CountDestroyed(); }

metrics::Reporter* RecordingPublisher::ReportImpl() {
  // Set before any reporter is handed out, because each event takes its pass from here.
  pass_ = log_->BeginPass();
  return At(0);
}

RecordingPublisher::DepthReporter* RecordingPublisher::At(int depth) {
  // Fills the list so that index equals depth: asking for 2 with one reporter present adds 1 and
  // 2. Siblings and later passes reuse the same reporter, so it must hold no state of a single
  // key.
  while (static_cast<int>(reporters_.size()) <= depth) {
    reporters_.emplace_back(new DepthReporter(this, static_cast<int>(reporters_.size())));
  }
  return reporters_[static_cast<size_t>(depth)].get();
}

}  // namespace testing
}  // namespace kova

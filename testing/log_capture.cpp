/*
 * Swaps the logger's sink for one that stores messages in memory, and puts the old sink and
 * threshold back at the end. Logging threads append under the sink's mutex, while queries work on
 * a copy, so searching never holds up logging. Nested captures must end in reverse order, since
 * each restores what it found.
 */
#include "testing/log_capture.h"

namespace kova {
namespace testing {

class LogCapture::Sink : public LogSink {
 public:
  void Write(const LogRecord& r) override {
    // The strings are copied so that they outlive the record, and before locking to keep the lock
    // short.
    CapturedLog log{r.level, std::string(r.component), std::string(r.entid), std::string(r.tag),
                    std::string(r.text)};
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(log));
  }
  std::vector<CapturedLog> Copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLog> messages_;
};

LogCapture::LogCapture(int global_level)
    : sink_(std::make_shared<Sink>()), previous_level_(Logger::logLevel.load()) {
  // The threshold changes after the sink goes in and is restored before the sink is taken out, so
  // global_level applies only while this sink is installed.
  previous_ = Logger::SetSink(sink_);
  Logger::logLevel.store(global_level);
}

LogCapture::~LogCapture() {
  Logger::logLevel.store(previous_level_);
  Logger::SetSink(previous_);
}

std::vector<CapturedLog> LogCapture::Messages() const { return sink_->Copy(); }

size_t LogCapture::Count() const { return sink_->Copy().size(); }

void LogCapture::Clear() { sink_->Clear(); }

std::optional<CapturedLog> LogCapture::FindText(const std::string& needle) const {
  for (auto& m : sink_->Copy()) {
    if (m.text.find(needle) != std::string::npos) return m;
  }
  return std::nullopt;
}

std::optional<CapturedLog> LogCapture::FindTag(const std::string& tag) const {
  for (auto& m : sink_->Copy()) {
    if (m.tag == tag) return m;
  }
  return std::nullopt;
}

size_t LogCapture::CountText(const std::string& needle) const {
  size_t n = 0;
  for (auto& m : sink_->Copy()) {
    if (m.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testing
}  // namespace kova

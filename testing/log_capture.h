// Test helper: records every log message made while it is alive, so tests can assert on the
// exact level, component, entity id, tag and text a piece of code logs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logger.h"

namespace kova {
namespace testing {

struct CapturedLog {
  int level = 0;
  std::string component;
  std::string entid;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  // Installs a capturing sink and raises the global threshold to `global_level` (trace by
  // default); both are restored on destruction. Library thresholds are left alone: use
  // ScopedLogLevel for those.
  explicit LogCapture(int global_level = log_level::kTrace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog> Messages() const;
  size_t Count() const;
  void Clear();

  // The first message whose text contains `needle`, if any.
  std::optional<CapturedLog> FindText(const std::string& needle) const;
  // The first message whose tag equals `tag`, if any.
  std::optional<CapturedLog> FindTag(const std::string& tag) const;
  // How many messages contain `needle` in their text.
  size_t CountText(const std::string& needle) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogSink> previous_;
  int previous_level_;
};

// Sets a library's threshold (its library_log_level) for the scope and restores it.
class ScopedLogLevel {
 public:
  ScopedLogLevel(std::atomic<int>& variable, int level) : variable_(variable), saved_(variable.load()) {
    variable_.store(level);
  }
  ~ScopedLogLevel() { variable_.store(saved_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  std::atomic<int>& variable_;
  int saved_;
};

}  // namespace testing
}  // namespace kova

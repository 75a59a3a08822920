// The process logger that every kova library writes through: one Logger object builds one
// message (level, component, entity id, tag, printf-formatted text) and hands it to the sink.
// Libraries guard each call with KOVA_LOG so a disabled message costs two integer compares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kova {

// Message levels: 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace.
using LibraryLogLevel = int;
namespace log_level {
constexpr LibraryLogLevel kFatal = 1;
constexpr LibraryLogLevel kError = 2;
constexpr LibraryLogLevel kWarning = 3;
constexpr LibraryLogLevel kInfo = 4;
constexpr LibraryLogLevel kDebug = 5;
constexpr LibraryLogLevel kTrace = 6;
}  // namespace log_level

// One finished message as a sink sees it; the views are valid only during LogSink::Write.
struct LogRecord {
  LibraryLogLevel level = 0;
  std::chrono::system_clock::time_point time;
  std::string_view component;
  std::string_view entid;
  std::string_view tag;
  std::string_view text;
};

// Where messages go. Write may be called from any thread at once; an exception it throws is
// swallowed by the logger.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

// The default sink: one line per message on stderr, written with a single write(2).
class StderrLogSink : public LogSink {
 public:
  void Write(const LogRecord& record) override;
};

class Logger {
 public:
  explicit Logger(LibraryLogLevel level) noexcept : level_(level) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Logger& s2comp(const char* component) { component_ = component ? component : ""; return *this; }
  Logger& s2comp(const std::string& component) { component_ = component; return *this; }
  Logger& entid(const char* id) { entid_ = id ? id : ""; return *this; }
  Logger& entid(const std::string& id) { entid_ = id; return *this; }
  Logger& tag(const char* text) { tag_ = text ? text : ""; return *this; }
  Logger& tag(const std::string& text) { tag_ = text; return *this; }

  // Formats and emits the message. Only the first put of an object emits.
  void put(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  // Emits the message with an empty text (component, entid and tag only).
  void put() noexcept;

  // Global threshold: a message of level L is made only while logLevel >= L. Default 4.
  static std::atomic<int> logLevel;

  // Replaces the process sink; nullptr restores the stderr sink. Returns the previous one.
  static std::shared_ptr<LogSink> SetSink(std::shared_ptr<LogSink> sink);
  static std::shared_ptr<LogSink> GetSink();

 private:
  void Emit(std::string_view text) noexcept;

  LibraryLogLevel level_;
  bool emitted_ = false;
  std::string component_;
  std::string entid_;
  std::string tag_;
};

// True when a message of `level` passes both the library's threshold and the global one.
inline bool LogEnabled(int library_level, LibraryLogLevel level) noexcept {
  return library_level >= level && Logger::logLevel.load(std::memory_order_relaxed) >= level;
}
inline bool LogEnabled(const std::atomic<int>& library_level, LibraryLogLevel level) noexcept {
  return LogEnabled(library_level.load(std::memory_order_relaxed), level);
}

}  // namespace kova

// KOVA_LOG(library_level, level, component).tag(...).put(format, ...);
// Builds the Logger only when the message is enabled, so its arguments are not evaluated
// otherwise. Each library wraps it with its own threshold and component.
#define KOVA_LOG(library_level, level, component)            \
  if (!::kova::LogEnabled((library_level), (level))) {       \
  } else                                                     \
    ::kova::Logger(level).s2comp(component)

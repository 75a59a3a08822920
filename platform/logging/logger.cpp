/*
 * Turns a log call into one LogRecord and hands it to the process sink. Both put overloads end in
 * Emit, which marks the object as used, points the record's views at the Logger's own strings and
 * calls Write. The mutex covers just the copy or swap of the sink pointer, so Write runs unlocked
 * and several threads can be inside one sink together. The stderr sink therefore builds its whole
 * line in memory before writing it.
 */
#include "platform/logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kova {

std::atomic<int> Logger::logLevel{log_level::kInfo};

namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<LogSink>& SinkSlot() {
  // Built on first use, so code that logs during static initialization already finds a sink.
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}

const char* LevelName(LibraryLogLevel level) {
  switch (level) {
    case log_level::kFatal: return "FATAL";
    case log_level::kError: return "ERROR";
    case log_level::kWarning: return "WARN";
    case log_level::kInfo: return "INFO";
    case log_level::kDebug: return "DEBUG";
    case log_level::kTrace: return "TRACE";
    default: return "?";
  }
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR drops the rest of the line.
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void StderrLogSink::Write(const LogRecord& r) {
  using namespace std::chrono;
  auto since_epoch = r.time.time_since_epoch();
  time_t secs = duration_cast<seconds>(since_epoch).count();
  // The part below one second: 5 microseconds past it gives 5, printed as ".000005".
  long micros = static_cast<long>(duration_cast<microseconds>(since_epoch).count() % 1000000);
  struct tm tm_utc;
  gmtime_r(&secs, &tm_utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm_utc);

  std::string line;
  line.reserve(64 + r.component.size() + r.entid.size() + r.tag.size() + r.text.size());
  char head[64];
  snprintf(head, sizeof head, "%s.%06ldZ %s ", stamp, micros, LevelName(r.level));
  line += head;
  line += '[';
  line += r.component;
  line += ']';
  if (!r.entid.empty()) { line += " ["; line += r.entid; line += ']'; }
  if (!r.tag.empty()) { line += " ["; line += r.tag; line += ']'; }
  line += ' ';
  line += r.text;
  line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::shared_ptr<LogSink> Logger::SetSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<StderrLogSink>();
  std::lock_guard<std::mutex> lock(SinkMutex());
  // The swap leaves the old sink in the parameter, so it is returned and not destroyed under the
  // lock.
  SinkSlot().swap(sink);
  return sink;
}

std::shared_ptr<LogSink> Logger::GetSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return SinkSlot();
}

void Logger::put(const char* format, ...) noexcept {
  if (emitted_) return;
  if (!format) {
    Emit(std::string_view());
    return;
  }
  char stack_buf[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack_buf, sizeof stack_buf, format, args);
  va_end(args);
  if (n < 0) {
    Emit("<bad log format>");
    return;
  }
  // n excludes the terminator: 511 characters fit in the buffer, 512 do not.
  if (static_cast<size_t>(n) < sizeof stack_buf) {
    Emit(std::string_view(stack_buf, static_cast<size_t>(n)));
    return;
  }
  try {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up args, so the list must be started again.
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    Emit(big);
  } catch (...) {
    // If the larger string cannot be allocated, the first 511 characters are still logged.
    Emit(std::string_view(stack_buf, sizeof stack_buf - 1));
  }
}

void Logger::put() noexcept {
  if (emitted_) return;
  Emit(std::string_view());
}

void Logger::Emit(std::string_view text) noexcept {
  emitted_ = true;
  try {
    LogRecord record;
    record.level = level_;
    record.time = std::chrono::system_clock::now();
    record.component = component_;
    record.entid = entid_;
    record.tag = tag_;
    record.text = text;
    // This copy keeps the sink alive if SetSink replaces it during Write.
    std::shared_ptr<LogSink> sink = GetSink();
    sink->Write(record);
  } catch (...) {
    // A failing sink must never reach the code that logged.
  }
}

}  // namespace kova

// SyslogReporter renders an event type's message template (description for a raise,
// description_on_clear for a clear) with the event's feature context and writes it as an event
// record through the EventLogger.
// Threads: Report runs on the reporting worker. Failure: a context that is not JSON or a
// placeholder left unfilled gives no record and false; nothing throws for bad input.
#pragma once

#include <string>

#include "monitoring/event_logger.h"
#include "monitoring/reporter.h"

namespace kova {
namespace monitoring {

class SyslogReporter : public Reporter {
 public:
  explicit SyslogReporter(EventLogger& eventLogger);
  ~SyslogReporter() override;

  // True when a record was handed to the logger with a known severity.
  bool Report(boost::shared_ptr<ReportedEvent>& event) override;
  // True (with an info message) when the text holds a '{' and a '}' at or after it.
  static bool AnyUndefinedKey(const std::string& text);

 private:
  EventLogger& eventLogger;
};

// Replaces every occurrence of `from` in `text` by `to`: one pass, left to right,
// non-overlapping; the inserted text is not searched again. `from` must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

}  // namespace monitoring
}  // namespace kova

// EventLogger writes one event as one structured log record: level from the severity word,
// component "kova-monitoring", the entity uuid as entity id, the event tags and the message.
// Event records follow kova::Logger::logLevel alone, not the library's threshold.
// Threads: stateless, callable from any thread. Failure: an unknown severity gives no record,
// an info message and false.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "monitoring/reported_event.h"

namespace kova {
namespace monitoring {

// Severity words of the subsystem (exact, case-sensitive) and their record levels 1 to 4.
extern const char* const kSeverityCritical;  // "critical", level 1
extern const char* const kSeverityError;     // "error", level 2
extern const char* const kSeverityWarning;   // "warning", level 3
extern const char* const kSeverityInfo;      // "info", level 4

// The record level of a severity word; 0 for any other text.
int EventSeverityLevel(const std::string& severity);

class EventLogger {
 public:
  EventLogger();
  ~EventLogger();
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // Writes the record when Logger::logLevel lets its level through. True for a known severity
  // (whether or not the record was let through), false otherwise. The tags travel as one tag
  // text: "eventState:On|Off, eventFeatureName:<name>, eventSev:<severity>, eventType:<type>".
  bool OutputEventReport(const std::string& severity, const std::string& message,
                         const boost::shared_ptr<ReportedEvent>& event) const;
};

// The tag text of an event record (see OutputEventReport).
std::string EventTags(const std::string& severity, const ReportedEvent& event);

}  // namespace monitoring
}  // namespace kova

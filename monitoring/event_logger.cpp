/*
 * Maps a severity word to a record level and writes the event as one structured log record.
 * OutputEventReport rejects an unknown word first, then builds the uuid and tag text only for a
 * record that the current log level admits.
 */
#include "monitoring/event_logger.h"

#include <string_view>

#include "monitoring/log.h"

namespace kova {
namespace monitoring {

const char* const kSeverityCritical = "critical";
const char* const kSeverityError = "error";
const char* const kSeverityWarning = "warning";
const char* const kSeverityInfo = "info";

int EventSeverityLevel(const std::string& severity) {
  // Compared as views of known length: this runs for every event record.
  static const std::string_view kWords[] = {kSeverityCritical, kSeverityError, kSeverityWarning, kSeverityInfo};
  const std::string_view word(severity);
  for (int i = 0; i < 4; ++i) {
    // The level is the index plus one, so the array order is the mapping: "warning" sits at index
    // 2 and gives 3.
    if (word == kWords[i]) return i + 1;
  }
  return 0;
}

std::string EventTags(const std::string& severity, const ReportedEvent& event) {
  static const std::string kEmpty;
  // An event without a config still gets its tags, with feature name and type left empty.
  const std::string& feature = event.config ? event.config->feature_name : kEmpty;
  const std::string& type = event.config ? event.config->event_type : kEmpty;
  std::string tags;
  // The fixed text takes at most 56 characters, so one reservation covers the whole string.
  tags.reserve(64 + feature.size() + type.size() + severity.size());
  tags += "eventState:";
  tags += event.status ? "On" : "Off";
  tags += ", eventFeatureName:";
  tags += feature;
  tags += ", eventSev:";
  tags += severity;
  tags += ", eventType:";
  tags += type;
  return tags;
}

EventLogger::EventLogger() { KOVA_MON_LOG(log_level::kInfo).put("Event logger is created."); }

EventLogger::~EventLogger() { KOVA_MON_LOG(log_level::kInfo).put("Event logger is destroyed."); }

bool EventLogger::OutputEventReport(const std::string& severity, const std::string& message,
                                    const boost::shared_ptr<ReportedEvent>& event) const {
  KOVA_MON_LOG(log_level::kDebug).put("Event logger is invoked.");
  int level = EventSeverityLevel(severity);
  if (level == 0) {
    KOVA_MON_LOG(log_level::kInfo).put("Invalid event severity: %s", severity.c_str());
    return false;
  }
  // A higher logLevel admits more: at 2, critical and error records pass and a warning (3) is
  // skipped.
  if (Logger::logLevel.load(std::memory_order_relaxed) >= level) {
    Logger(level)
        .s2comp("kova-monitoring")
        .entid(UuidText(event->entityId))
        .tag(EventTags(severity, *event))
        .put("%s", message.c_str());
  }
  return true;
}

}  // namespace monitoring
}  // namespace kova

/*
 * Fills the "{name}" placeholders of an event's message template from its JSON feature context and
 * hands the finished line to the EventLogger. Report works in a fixed order: newlines become
 * blanks, context members are filled in, "{entity_id}" falls back to the event's own id, and a
 * last check refuses text that still holds a brace pair. The shared Config is never written, since
 * changes go to a local copy made on the first edit.
 */
#include "monitoring/syslog_reporter.h"

#include <algorithm>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "monitoring/log.h"
#include "monitoring/snmp_reporter.h"

namespace kova {
namespace monitoring {

namespace pt = boost::property_tree;

// Copies the pieces between matches into a second string and swaps it in, so the tail is not
// shifted on each match. With text "a{p}b{p}", from "{p}" and to "x", the pieces "a", "x", "b",
// "x" give "axbx". An empty `from` returns at once, because find would match it at the same place
// forever.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string::size_type at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::string::size_type from_here = 0;
  while (at != std::string::npos) {
    out.append(text, from_here, at - from_here);
    out += to;
    from_here = at + from.size();
    at = text.find(from, from_here);
  }
  out.append(text, from_here, std::string::npos);
  text.swap(out);
}

SyslogReporter::SyslogReporter(EventLogger& eventLogger) : eventLogger(eventLogger) {
  KOVA_MON_LOG(log_level::kInfo).put("Syslog reporter created");
}

SyslogReporter::~SyslogReporter() { KOVA_MON_LOG(log_level::kInfo).put("Syslog reporter destroyed"); }

// Looking from the first '{' is enough, since a '}' after a later '{' also follows the first.
// "{port}" and "{}" count as undefined; "} {" does not.
bool SyslogReporter::AnyUndefinedKey(const std::string& text) {
  std::string::size_type open = text.find('{');
  if (open != std::string::npos && text.find('}', open) != std::string::npos) {
    KOVA_MON_LOG(log_level::kInfo).put("Undefined keys found");
    return true;
  }
  KOVA_MON_LOG(log_level::kDebug).put("No undefined keys");
  return false;
}

bool SyslogReporter::Report(boost::shared_ptr<ReportedEvent>& event) {
  if (!event || !event->config) return false;  // nothing to render from
  const std::string& context = event->featureContext;  // the worker changes it only before the reporters
  KOVA_MON_LOG(log_level::kDebug)
      .put("SyslogReporter: entityId = %s, Feature context = %s", UuidText(event->entityId).c_str(),
           context.c_str());
  // The template is copied only once something in it changes; most events log it as it is.
  const std::string& source = event->status ? event->config->description : event->config->description_on_clear;
  std::string rendered;
  const std::string* text = &source;
  // After the first call `text` points at `rendered`, so later searches see the edits already
  // made; further calls return the same copy.
  auto writable = [&]() -> std::string& {
    if (text != &rendered) {
      rendered = source;
      text = &rendered;
    }
    return rendered;
  };
  if (source.find('\n') != std::string::npos) {
    std::string& changed = writable();
    std::replace(changed.begin(), changed.end(), '\n', ' ');
  }

  // An empty context skips the parser, which would reject empty text, and the template may still
  // pass if it needs no member.
  if (!context.empty()) {
    pt::ptree tree;
    try {
      std::istringstream in(context);
      pt::read_json(in, tree);
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning).put("ReportingMgr: %s. Unable to serialize feature context", e.what());
      KOVA_MON_LOG(log_level::kInfo).put("Error: context: %s, message: %s", context.c_str(), text->c_str());
      return false;
    }
    // Only top-level members are used. A nested object or array has no data of its own, so its
    // placeholder becomes empty text. Members run in document order over text already filled, so a
    // value holding "{x}" is itself filled if a member x comes later.
    for (const auto& member : tree) {
      const std::string placeholder = "{" + member.first + "}";
      // A value's control bytes (a JSON "\n" escape among them) would forge lines in the log.
      const std::string value = SnmpReporter::LineValue(member.second.data());
      KOVA_MON_LOG(log_level::kDebug).put("key = %s, val = %s", placeholder.c_str(), value.c_str());
      if (text->find(placeholder) != std::string::npos) ReplaceAll(writable(), placeholder, value);
    }
  }

  static const std::string kEntityPlaceholder = "{entity_id}";
  // This runs after the context members, so an entity_id in the context wins over the event's own
  // id.
  if (text->find(kEntityPlaceholder) != std::string::npos) {
    KOVA_MON_LOG(log_level::kWarning).put("feature_context does not have entity_id %s", context.c_str());
    ReplaceAll(writable(), kEntityPlaceholder, UuidText(event->entityId));
  }
  if (AnyUndefinedKey(*text)) {
    KOVA_MON_LOG(log_level::kInfo).put("Error message: %s", text->c_str());
    return false;
  }
  return eventLogger.OutputEventReport(event->config->severity, *text, event);
}

}  // namespace monitoring
}  // namespace kova

// One reported transition (ReportedEvent) and its queue element (WrappedEvent), shared by the
// event types, the reporting pipeline and every reporter.
// Threads: an event is filled by its producer, then read (and its featureContext rewritten) only
// by the reporting worker.
#pragma once

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"

namespace kova {
namespace monitoring {

class ReportedEvent : public boost::enable_shared_from_this<ReportedEvent> {
 public:
  ReportedEvent(const boost::uuids::uuid& entityId, boost::shared_ptr<Config> config, bool status,
                const std::string& featureContext = std::string());

  boost::uuids::uuid entityId;
  boost::shared_ptr<Config> config;  // the definition as it was when the transition was decided
  bool status;                       // true raised ("On"), false cleared ("Off")
  std::string featureContext;        // JSON object text from the host; may be empty
};

class WrappedEvent : public boost::enable_shared_from_this<WrappedEvent> {
 public:
  WrappedEvent(bool providerOnly, boost::shared_ptr<ReportedEvent> event);

  bool providerOnly;  // only the provider reporter gets it (resends of a full sync)
  boost::shared_ptr<ReportedEvent> event;
};

// The 36-character lower-case text of a uuid, 8-4-4-4-12.
std::string UuidText(const boost::uuids::uuid& id);

}  // namespace monitoring
}  // namespace kova

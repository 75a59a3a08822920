/*
 * Builds events and their queue wrappers, and formats uuids through Boost.
 */
#include "monitoring/reported_event.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

namespace kova {
namespace monitoring {

// The config pointer is moved in: the event shares ownership of the definition for as long as a
// reporter may read it.
ReportedEvent::ReportedEvent(const boost::uuids::uuid& entityId, boost::shared_ptr<Config> config, bool status,
                             const std::string& featureContext)
    : entityId(entityId), config(std::move(config)), status(status), featureContext(featureContext) {}

WrappedEvent::WrappedEvent(bool providerOnly, boost::shared_ptr<ReportedEvent> event)
    : providerOnly(providerOnly), event(std::move(event)) {}

std::string UuidText(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

}  // namespace monitoring
}  // namespace kova

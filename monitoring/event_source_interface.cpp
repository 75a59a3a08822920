/*
 * Supplies the defaults for an event source that has no event types or runtime provider: both
 * lookups return null.
 */
#include "monitoring/event_source_interface.h"

namespace kova {
namespace monitoring {

EventSourceInterface::~EventSourceInterface() = default;

boost::shared_ptr<EventType> EventSourceInterface::GetEventType(uint16_t) const {
  return boost::shared_ptr<EventType>();
}

kova::AsioKovaProvider* EventSourceInterface::GetRuntimeProvider() { return nullptr; }

}  // namespace monitoring
}  // namespace kova

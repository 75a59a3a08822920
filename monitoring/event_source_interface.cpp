#include "monitoring/event_source_interface.h"

namespace kova {
namespace monitoring {

EventSourceInterface::~EventSourceInterface() = default;

}  // namespace monitoring
}  // namespace kova

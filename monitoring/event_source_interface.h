// What the configuration manager, the event types and the reporting pipeline need of their event
// source: a changed definition goes to UpdateConfig, a full sync to ReportAll, and timers come
// from timers() (the source's runtime provider's factory, whose timers run on its dispatcher);
// the reporters ask GetNodeInfoHelper for the node's uuid; the provider link also looks event types
// up and runs its RPC stack on the source's runtime provider (none: no provider link).
// EventSource implements it; tests put a recording double here.
// Threads: UpdateConfig is called on the timer thread; timers() may be called from any thread
// and the factory must outlive every user of the interface.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>

#include "common/timer.h"

namespace kova {
class AsioKovaProvider;

namespace monitoring {

class Config;
class EventType;
class NodeInfoHelper;

class EventSourceInterface {
 public:
  virtual ~EventSourceInterface();

  // One changed definition from the configuration manager (run time only, after Start).
  virtual void UpdateConfig(boost::shared_ptr<Config> config) = 0;
  // Full sync: every event type re-reports its raised entities to the provider.
  virtual void ReportAll() = 0;
  // The timer factory of the source's runtime provider.
  virtual kova::TimerFactory& timers() = 0;
  // The source's node information; lives as long as the source.
  virtual NodeInfoHelper& GetNodeInfoHelper() = 0;
  // The event type of that id, or null; never creates one. Null by default.
  virtual boost::shared_ptr<EventType> GetEventType(uint16_t id) const;
  // The source's runtime provider, or null (then managed nodes get no provider link).
  virtual kova::AsioKovaProvider* GetRuntimeProvider();
};

}  // namespace monitoring
}  // namespace kova

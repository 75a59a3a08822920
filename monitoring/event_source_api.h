// EventSourceAPI: a C++ facade holding one event source by shared pointer, for hosts that
// link the plug-in as a library. Results are the C interface's status codes.
// Errors: every operation but CreateEx needs a held source (std::logic_error otherwise).
// Threads: as the C interface; CreateEx and Destroy apart from every other call.
#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/event_source.h"
#include "monitoring/event_type_cfg_sample_chg.h"

namespace kova {
namespace monitoring {

class EventSourceAPI {
 public:
  // Creates and holds a source; on failure (NULL identity or source id, a failed construction)
  // logs the create warning and returns what was held before.
  boost::shared_ptr<EventSource> CreateEx(const SourceIdentity* identity);
  void Destroy();
  int Start();
  int SetPollCallback(boost::function<void(const uint16_t*, int)> callback, const uint16_t* ids, uint16_t count);
  int SetConfigCallback(boost::function<int(const EventTypeCfgSampleChg*, int)> callback);
  int SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample, const char* featureContext);
  int SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample, const char* featureContext,
                             const TenantCtx* tenant);
  void ClearEntities(uint16_t id, const boost::uuids::uuid* entities, int count);
  void UpdateDeletedEntities(uint16_t id, const boost::uuids::uuid* entities, int count);
  int SetClusterEventLeader(bool leader, const uint16_t* ids, uint16_t count);

 private:
  EventSource& Held() const;
  boost::shared_ptr<EventSource> source;
};

}  // namespace monitoring
}  // namespace kova

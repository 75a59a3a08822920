/*
 * Forwards calls to the one EventSource held by shared pointer, adding argument checks, copies of
 * the host's arrays and strings, and log lines. CreateEx fills the pointer, the other operations
 * reach the source through Held, and Destroy empties it again. Status codes come from the source
 * itself, except the 1 given here for a NULL id array with a nonzero count.
 */
#include "monitoring/event_source_api.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "monitoring/event_source_core.h"
#include "monitoring/log.h"

namespace kova {
namespace monitoring {

namespace {
// A NULL array or a count of zero or less gives an empty vector, so the pointer range below is
// formed only from a real array and a positive length.
std::vector<boost::uuids::uuid> Copy(const boost::uuids::uuid* entities, int count) {
  if (count <= 0 || !entities) return {};
  return std::vector<boost::uuids::uuid>(entities, entities + count);
}
}  // namespace

EventSource& EventSourceAPI::Held() const {
  if (!source) throw std::logic_error("EventSourceAPI holds no event source");
  return *source;
}

// The new source is fully built before the assignment lets go of the old one, so both can exist
// for a while.
boost::shared_ptr<EventSource> EventSourceAPI::CreateEx(const SourceIdentity* identity) {
  if (!identity || !identity->sourceId) {
    KOVA_MON_LOG(log_level::kWarning).put("Fail to create EventSource: Please check SourceIdentity!");
    return source;
  }
  const std::string sourceId(identity->sourceId);
  try {
    source = boost::make_shared<EventSource>(identity->featureId, sourceId);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Error while creating EventSource for sourceId = %s, featureId = %u, exception = %s", sourceId.c_str(),
             static_cast<unsigned>(identity->featureId), e.what());
    return source;
  }
  // Logs the id read back from the source, because the constructor replaces an empty one with a
  // random id.
  KOVA_MON_LOG(log_level::kInfo)
      .put("Created event source handle for sourceId = %s, featureId = %u", source->GetSourceId().c_str(),
           static_cast<unsigned>(identity->featureId));
  return source;
}

// The reset drops only the facade's reference: a caller that kept the pointer from CreateEx keeps
// the source alive until its own copy goes.
void EventSourceAPI::Destroy() {
  KOVA_MON_LOG(log_level::kInfo)
      .put("Destroying event source handle for featureId: %u", static_cast<unsigned>(Held().GetFeatureId()));
  source.reset();
}

int EventSourceAPI::Start() { return Held().Start(); }

int EventSourceAPI::SetPollCallback(boost::function<void(const uint16_t*, int)> callback, const uint16_t* ids,
                                    uint16_t count) {
  // Tested before Held, so the answer is 1 even when no source is held; NULL with a count of 0
  // goes through.
  if (!ids && count > 0) return 1;
  return Held().SetPollCallback(std::move(callback), ids, count);
}

int EventSourceAPI::SetConfigCallback(boost::function<int(const EventTypeCfgSampleChg*, int)> callback) {
  return Held().SetConfigCallback(std::move(callback));
}

int EventSourceAPI::SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample,
                                           const char* featureContext) {
  std::string context;
  // NULL becomes an empty context. Newlines turn into spaces, so text spread over two lines
  // reaches the source as one.
  if (featureContext) {
    context = featureContext;
    for (char& c : context)
      if (c == '\n') c = ' ';
    KOVA_MON_LOG(log_level::kDebug).put("Handler: featureContext: %s, dynamicContext: %s", featureContext, context.c_str());
  }
  return Held().SetEventInstanceSample(id, entity, sample, context);
}

int EventSourceAPI::SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample,
                                           const char* featureContext, const TenantCtx* tenant) {
  if (tenant) {
    KOVA_MON_LOG(log_level::kDebug)
        .put("TenantContext: Org %s, Proj %s, VPC %s", tenant->org ? tenant->org : "",
             tenant->project ? tenant->project : "", tenant->vpc ? tenant->vpc : "");
  }
  return SetEventInstanceSample(id, entity, sample, featureContext);
}

void EventSourceAPI::ClearEntities(uint16_t id, const boost::uuids::uuid* entities, int count) {
  Held().ClearEntities(id, Copy(entities, count));
}

void EventSourceAPI::UpdateDeletedEntities(uint16_t id, const boost::uuids::uuid* entities, int count) {
  Held().UpdateDeletedEntities(id, Copy(entities, count));
}

int EventSourceAPI::SetClusterEventLeader(bool leader, const uint16_t* ids, uint16_t count) {
  if (!ids && count > 0) return 1;
  return Held().SetClusterEventLeader(leader, ids, count);
}

}  // namespace monitoring
}  // namespace kova

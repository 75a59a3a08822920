// The C interface over EventSource. Every function but the creators tests its handle (a NULL
// handle would crash the host): the status functions return 1 with a warning, the others warn.
// No exception leaves an entry point: an allocation failure gives 2, any other exception 1.
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "monitoring/event_source.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"

using kova::monitoring::EventSource;
using kova::monitoring::EventSourceHandle;
using kova::monitoring::EventSourceUuid;
namespace log_level = kova::log_level;

namespace {

// More entities than any host holds in one call: a count above it is refused before anything
// is read or reserved.
const int kMaxEntitiesPerCall = 1 << 20;

// Logging may fail as well (it allocates); the entry point answers all the same.
void WarnException(const char* function, const char* what) noexcept {
  try {
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", function, what);
  } catch (...) {
  }
}

// Runs one C entry point's body so that no exception reaches the host: an allocation failure
// gives 2, any other exception 1, each with a warning.
template <class Body>
int Guarded(const char* function, const Body& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    WarnException(function, "out of memory");
    return 2;
  } catch (const std::exception& e) {
    WarnException(function, e.what());
    return 1;
  } catch (...) {
    WarnException(function, "unknown exception");
    return 1;
  }
}

bool NullHandle(EventSourceHandle handle, const char* function) {
  if (handle) return false;
  KOVA_MON_LOG(log_level::kWarning).put("%s: event source handle is NULL", function);
  return true;
}

boost::uuids::uuid ToUuid(const EventSourceUuid& id) {
  boost::uuids::uuid out;
  memcpy(out.data, id.data, sizeof id.data);
  return out;
}

// False (with a warning) for a count above the bound: the call is to change nothing.
bool ToUuids(const EventSourceUuid* entities, int count, const char* function, std::vector<boost::uuids::uuid>& out) {
  if (count <= 0) return true;
  if (count > kMaxEntitiesPerCall) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("%s: entity count %d is above the limit of %d", function, count, kMaxEntitiesPerCall);
    return false;
  }
  if (!entities) {
    KOVA_MON_LOG(log_level::kWarning).put("%s: entity array is NULL", function);
    return true;
  }
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(ToUuid(entities[i]));
  return true;
}

// The body of the two entity-list functions: the handle tested, the array copied (within the
// bound), then `apply` with the copy.
template <class Apply>
void WithEntities(const char* function, EventSourceHandle handle, const EventSourceUuid* entities, int count,
                  const Apply& apply) {
  Guarded(function, [&] {
    if (NullHandle(handle, function)) return 1;
    std::vector<boost::uuids::uuid> ids;
    if (!ToUuids(entities, count, function, ids)) return 1;
    apply(ids);
    return 0;
  });
}

// Calls the host's configuration callback with the array it is given.
struct ArgCastingBinder {
  kova::monitoring::EventTypeConfigCallback callback;
  int operator()(const kova::monitoring::EventTypeCfgSampleChg* entries, int count) const {
    return callback(entries, count);
  }
};

}  // namespace

extern "C" {

EventSourceHandle EventSource_Create(uint16_t featureId) {
  try {
    EventSource* source = new EventSource(featureId, std::string());
    try {
      KOVA_MON_LOG(log_level::kInfo)
          .put("Created event source handle for featureId: %u", static_cast<unsigned>(featureId));
    } catch (...) {
    }
    return source;
  } catch (const std::exception& e) {
    try {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Error while creating EventSource for featureId: %u. %s", static_cast<unsigned>(featureId), e.what());
    } catch (...) {
    }
    return nullptr;
  } catch (...) {
    WarnException("EventSource_Create", "unknown exception");
    return nullptr;
  }
}

EventSourceHandle EventSource_CreateEx(const kova::monitoring::SourceIdentity* identity) {
  try {
    if (!identity || !identity->sourceId) {
      KOVA_MON_LOG(log_level::kWarning).put("Fail to create EventSource: Please check SourceIdentity!");
      return nullptr;
    }
    const std::string sourceId(identity->sourceId);
    try {
      EventSource* source = new EventSource(identity->featureId, sourceId);
      try {
        KOVA_MON_LOG(log_level::kInfo)
            .put("Created event source handle for sourceId = %s, featureId = %u", sourceId.c_str(),
                 static_cast<unsigned>(identity->featureId));
      } catch (...) {
      }
      return source;
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Error while creating EventSource for sourceId = %s, featureId = %u, exception = %s", sourceId.c_str(),
               static_cast<unsigned>(identity->featureId), e.what());
      return nullptr;
    }
  } catch (...) {
    WarnException("EventSource_CreateEx", "creation failed");
    return nullptr;
  }
}

void EventSource_Destroy(EventSourceHandle handle) {
  if (!handle) return;
  try {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Destroying event source handle for featureId: %u", static_cast<unsigned>(handle->GetFeatureId()));
  } catch (...) {
  }
  delete handle;  // the destructor aborts on an exception of its own
}

int EventSource_SetConfigCallback(EventSourceHandle handle, kova::monitoring::EventTypeConfigCallback callback) {
  return Guarded("EventSource_SetConfigCallback", [&] {
    if (NullHandle(handle, "EventSource_SetConfigCallback")) return 1;
    kova::monitoring::EventTypeConfigFunction function;
    if (callback) function = ArgCastingBinder{callback};
    return handle->SetConfigCallback(function);
  });
}

int EventSource_SetPollCallback(EventSourceHandle handle, kova::monitoring::EventPollCallback callback,
                                const uint16_t* eventTypeIds, uint16_t count) {
  return Guarded("EventSource_SetPollCallback", [&] {
    if (NullHandle(handle, "EventSource_SetPollCallback")) return 1;
    if (!eventTypeIds && count > 0) {
      KOVA_MON_LOG(log_level::kWarning).put("%s: event type id array is NULL", "EventSource_SetPollCallback");
      return 1;
    }
    kova::monitoring::PollCallbackWrapper::Function function;
    if (callback) function = callback;
    return handle->SetPollCallback(function, eventTypeIds, count);
  });
}

int EventSource_Start(EventSourceHandle handle) {
  return Guarded("EventSource_Start", [&] {
    if (NullHandle(handle, "EventSource_Start")) return 1;
    return handle->Start();
  });
}

int EventSource_SetEventInstanceSample(EventSourceHandle handle, uint16_t eventTypeId, EventSourceUuid entityId,
                                       bool sample, const char* featureContext) {
  return Guarded("EventSource_SetEventInstanceSample", [&] {
    if (NullHandle(handle, "EventSource_SetEventInstanceSample")) return 1;
    std::string context;
    if (featureContext) {
      context = featureContext;
      for (char& c : context)
        if (c == '\n') c = ' ';
      KOVA_MON_LOG(log_level::kDebug)
          .put("Original featureContext: %s, dynamicContext: %s", featureContext, context.c_str());
    }
    return handle->SetEventInstanceSample(eventTypeId, ToUuid(entityId), sample, context);
  });
}

void EventSource_UpdateDeletedEntities(EventSourceHandle handle, uint16_t eventTypeId,
                                       const EventSourceUuid* entities, int count) {
  WithEntities("EventSource_UpdateDeletedEntities", handle, entities, count,
               [&](const std::vector<boost::uuids::uuid>& ids) { handle->UpdateDeletedEntities(eventTypeId, ids); });
}

void EventSource_ClearEntities(EventSourceHandle handle, uint16_t eventTypeId, const EventSourceUuid* entities,
                               int count) {
  WithEntities("EventSource_ClearEntities", handle, entities, count,
               [&](const std::vector<boost::uuids::uuid>& ids) { handle->ClearEntities(eventTypeId, ids); });
}

int EventSource_SetClusterEventLeader(EventSourceHandle handle, bool leader, const uint16_t* eventTypeIds,
                                      uint16_t count) {
  return Guarded("EventSource_SetClusterEventLeader", [&] {
    if (NullHandle(handle, "EventSource_SetClusterEventLeader")) return 1;
    if (!eventTypeIds && count > 0) {
      KOVA_MON_LOG(log_level::kWarning).put("%s: event type id array is NULL", "EventSource_SetClusterEventLeader");
      return 1;
    }
    return handle->SetClusterEventLeader(leader, eventTypeIds, count);
  });
}

}  // extern "C"

/* The monitoring plug-in's C interface: a host agent creates one event source per feature,
 * receives the feature's event-type settings through its configuration callback, feeds boolean
 * samples per entity and is polled for poll-based types; the plug-in decides alarm transitions
 * and reports them (event log, SNMP trap files, the monitoring provider).
 *
 * Calling order: create; SetConfigCallback (required) and SetPollCallback (optional, once per
 * group of poll-based types) before Start; Start once; then samples, deletions, clears and
 * leadership changes from any thread; Destroy last, when no other call on the handle runs.
 *
 * Status codes (int results): 0 done, 1 failure (also a NULL handle or id array), 2 allocation
 * failure, 3 unknown event type id or not a cluster event, 4 wrong state (a sample before
 * Start, a callback set after Start), 5 no configuration callback set (Start). No C++
 * exception leaves a function: an allocation failure inside gives 2, any other 1 (logged).
 *
 * Arrays handed to callbacks (the configuration entries, the poll ids) belong to the plug-in and
 * live only during the callback: copy what you need. The configuration callback runs while the
 * source's lock is held, so it must not call Start, SetConfigCallback or SetPollCallback of the
 * same source. Callback results are ignored.
 *
 * fdShutdown: a descriptor the host may set (before use) that becomes readable when it shuts
 * down; the exported descriptor helpers stop waiting when it does. -1: none.
 *
 * C11 and C++17; only standard C headers. */
#ifndef KOVA_MONITORING_EVENT_SOURCE_H
#define KOVA_MONITORING_EVENT_SOURCE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KOVA_EVENT_SOURCE_ASSERT(condition, text) static_assert(condition, text)
#define KOVA_EVENT_SOURCE_ALIGNOF(type) alignof(type)
namespace kova {
namespace monitoring {
class EventSource;
typedef EventSource* EventSourceHandle;
#else
#define KOVA_EVENT_SOURCE_ASSERT(condition, text) _Static_assert(condition, text)
#define KOVA_EVENT_SOURCE_ALIGNOF(type) _Alignof(type)
/* Opaque: a source made by a create function and not yet destroyed; NULL means none. */
typedef struct EventSource* EventSourceHandle;
#endif

/* One entry of the configuration array: 16 bytes, 8-byte aligned, zero-filled. */
typedef struct EventTypeCfgSampleChg {
  uint16_t eventTypeId;
  uint8_t isDisabled;      /* 1 when the type is disabled */
  uint8_t isFloatingPoint; /* 1 when thresholdFloatingPoint gives the threshold */
  int32_t threshold;       /* the integer threshold, or the floating one truncated toward zero */
  double thresholdFloatingPoint; /* 0.0 for an integer threshold */
} EventTypeCfgSampleChg;

/* Who the source is towards the monitoring provider; an empty sourceId asks for a random id. */
typedef struct SourceIdentity {
  const char* sourceId;
  uint16_t featureId;
} SourceIdentity;

/* Tenant of a sample; only logged. */
typedef struct TenantCtx {
  const char* org;
  const char* vpc;
  const char* project;
} TenantCtx;

/* An entity id: the 16 uuid bytes in textual order, passed by value. */
typedef struct EventSourceUuid {
  uint8_t data[16];
} EventSourceUuid;

typedef int (*EventTypeConfigCallback)(const EventTypeCfgSampleChg* entries, int count);
typedef void (*EventPollCallback)(const uint16_t* eventTypeIds, int count);

enum EventSourceStatus {
  EVENT_SOURCE_OK = 0,
  EVENT_SOURCE_FAILURE = 1,
  EVENT_SOURCE_NO_MEMORY = 2,
  EVENT_SOURCE_UNKNOWN_TYPE = 3,
  EVENT_SOURCE_WRONG_STATE = 4,
  EVENT_SOURCE_NO_CONFIG_CALLBACK = 5
};

KOVA_EVENT_SOURCE_ASSERT(sizeof(EventTypeCfgSampleChg) == 16, "configuration entries are 16 bytes");
KOVA_EVENT_SOURCE_ASSERT(KOVA_EVENT_SOURCE_ALIGNOF(EventTypeCfgSampleChg) == 8, "configuration entries are 8-aligned");
KOVA_EVENT_SOURCE_ASSERT(offsetof(EventTypeCfgSampleChg, eventTypeId) == 0, "eventTypeId at 0");
KOVA_EVENT_SOURCE_ASSERT(offsetof(EventTypeCfgSampleChg, isDisabled) == 2, "isDisabled at 2");
KOVA_EVENT_SOURCE_ASSERT(offsetof(EventTypeCfgSampleChg, isFloatingPoint) == 3, "isFloatingPoint at 3");
KOVA_EVENT_SOURCE_ASSERT(offsetof(EventTypeCfgSampleChg, threshold) == 4, "threshold at 4");
KOVA_EVENT_SOURCE_ASSERT(offsetof(EventTypeCfgSampleChg, thresholdFloatingPoint) == 8, "thresholdFloatingPoint at 8");
KOVA_EVENT_SOURCE_ASSERT(sizeof(SourceIdentity) == 16, "SourceIdentity is 16 bytes");
KOVA_EVENT_SOURCE_ASSERT(offsetof(SourceIdentity, sourceId) == 0, "sourceId at 0");
KOVA_EVENT_SOURCE_ASSERT(offsetof(SourceIdentity, featureId) == 8, "featureId at 8");
KOVA_EVENT_SOURCE_ASSERT(sizeof(TenantCtx) == 24, "TenantCtx is 24 bytes");
KOVA_EVENT_SOURCE_ASSERT(offsetof(TenantCtx, org) == 0, "org at 0");
KOVA_EVENT_SOURCE_ASSERT(offsetof(TenantCtx, vpc) == 8, "vpc at 8");
KOVA_EVENT_SOURCE_ASSERT(offsetof(TenantCtx, project) == 16, "project at 16");
KOVA_EVENT_SOURCE_ASSERT(sizeof(EventSourceUuid) == 16, "entity ids are 16 bytes");
KOVA_EVENT_SOURCE_ASSERT(KOVA_EVENT_SOURCE_ALIGNOF(EventSourceUuid) == 1, "entity ids are plain bytes");

#ifdef __cplusplus
}  // namespace monitoring
}  // namespace kova
extern "C" {
#define KOVA_EVENT_SOURCE_NS(name) kova::monitoring::name
#else
#define KOVA_EVENT_SOURCE_NS(name) name
#endif

#pragma GCC visibility push(default)

extern int fdShutdown;

/* A source with a random source id; NULL on failure (logged). */
KOVA_EVENT_SOURCE_NS(EventSourceHandle) EventSource_Create(uint16_t featureId);
/* NULL identity or sourceId: NULL. */
KOVA_EVENT_SOURCE_NS(EventSourceHandle) EventSource_CreateEx(const KOVA_EVENT_SOURCE_NS(SourceIdentity) * identity);
/* NULL does nothing. */
void EventSource_Destroy(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle);
/* NULL callback accepted (Start then returns 5); 4 after Start. */
int EventSource_SetConfigCallback(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle,
                                  KOVA_EVENT_SOURCE_NS(EventTypeConfigCallback) callback);
/* Registers poll-based types with one callback (NULL accepted, warned at each tick). */
int EventSource_SetPollCallback(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle,
                                KOVA_EVENT_SOURCE_NS(EventPollCallback) callback, const uint16_t* eventTypeIds,
                                uint16_t count);
int EventSource_Start(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle);
/* featureContext: the text of a JSON object, or NULL for none. */
int EventSource_SetEventInstanceSample(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle, uint16_t eventTypeId,
                                       KOVA_EVENT_SOURCE_NS(EventSourceUuid) entityId, bool sample,
                                       const char* featureContext);
/* At most 1048576 entities per call: a larger count is refused with a warning, changing nothing. */
void EventSource_UpdateDeletedEntities(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle, uint16_t eventTypeId,
                                       const KOVA_EVENT_SOURCE_NS(EventSourceUuid) * entities, int count);
void EventSource_ClearEntities(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle, uint16_t eventTypeId,
                               const KOVA_EVENT_SOURCE_NS(EventSourceUuid) * entities, int count);
int EventSource_SetClusterEventLeader(KOVA_EVENT_SOURCE_NS(EventSourceHandle) handle, bool leader,
                                      const uint16_t* eventTypeIds, uint16_t count);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KOVA_MONITORING_EVENT_SOURCE_H */

/* The C interface of the process health client, for agent processes written in C: one handle
 * per vertical, sends of numbers, strings, booleans and packed message records, C collectors on
 * the client's timers, event callbacks, heartbeats and full-sync marks. Every function forwards
 * to the class interface (kova::mev::MevPmClient); its rules about started and stopped clients
 * hold unchanged. The order of calls is: MevPmClientSetup, optionally SetProcessName,
 * registrations, Start, then StartProcessHeartbeat, StartMetricCollection and sends; at the end
 * Stop and MevPmClientDestroy.
 *
 * Results: the int functions return a MevPmClientRc value (0 sent and acknowledged, 1 invalid
 * parameter, 12 not started, other values from the link) or -1 for a NULL handle. A NULL handle
 * is logged as an error; a NULL key, string, list, options or items pointer (with a non-zero
 * count) as a warning, and the int functions then return 1.
 *
 * Threads: any function from any thread. C collectors run on the client's collection threads,
 * concurrently with each other and with the caller. Event callbacks run on the thread that
 * delivers the event, with the event registry locked: a callback must not call the registration
 * or unregistration functions (RegisterEventNotification, UnregisterEventNotification(All), the
 * collector registrations).
 *
 * Lifetimes: a handle is valid from MevPmClientSetup to MevPmClientDestroy; a freed handle is not
 * detected. MevPmClientDestroy does not stop the client (call Stop first). Event registrations
 * outlive the handle: a C event callback can still be called after MevPmClientDestroy unless its
 * type was unregistered first. An event record and everything it points to live only during the
 * callback. Strings and records passed in are read during the call only; the library keeps the
 * callback pointers alone.
 *
 * The generic names (Start, Stop, StartFullsync, ...) are the interface's own and stay as they
 * are. */
#ifndef KOVA_MEV_MEV_PM_CLIENT_H
#define KOVA_MEV_MEV_PM_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KOVA_MEV_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KOVA_MEV_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* An opaque client, from MevPmClientSetup to MevPmClientDestroy. */
typedef void* MevPmClientHandle;

/* The options of a message-list send, copied during the call. */
typedef struct MetricOptions {
  uint8_t hasFlag;  /* non-zero: flag is meaningful */
  uint8_t flag;     /* sent as option flag 1 (non-zero) or 2 (zero), only with hasFlag */
  uint8_t passFlag; /* copied into the options' copied flag */
} MetricOptions;

/* The records of a message-list call: count pointers to packed records. */
typedef struct MevMessageStructList {
  void** items;
  uint64_t count;
} MevMessageStructList;

/* One entry of a profile change. */
typedef struct MevProfileMetric {
  char name[128]; /* NUL-terminated; a longer name arrives cut to its first 127 bytes */
  bool flag;
  uint64_t value;
} MevProfileMetric;

typedef struct MevProfileDetail {
  uint64_t count;
  MevProfileMetric** entries; /* count entries, in the agent's order */
} MevProfileDetail;

typedef struct MevFullsyncResult {
  uint32_t value1;
  uint32_t value2;
} MevFullsyncResult;

/* The record handed to an event callback; it lives only during the callback. */
typedef struct MevEventNotifyDetail {
  int32_t eventType;                   /* 1, 5, 6, 7 or 8 */
  MevProfileDetail* profile;           /* ProfileChange (7) with a profile detail, else NULL */
  MevFullsyncResult* fullsyncResult;   /* FullsyncResult (8) with a result detail, else NULL */
} MevEventNotifyDetail;

/* Collectors. A string collector's text is copied and never freed by the library; a message
 * collector returns a packed record (or NULL), which the library hands to the release function
 * once per collect call, after the conversion, whatever its outcome. */
typedef char* (*MevStringCollectFn)(void);
typedef bool (*MevBoolCollectFn)(void);
typedef double (*MevNumericCollectFn)(void);
typedef void* (*MevMessageCollectFn)(void);
typedef void (*MevMessageReleaseFn)(void*);
/* Receives the event record; must neither keep nor free it. */
typedef void (*MevEventNotifyFn)(MevEventNotifyDetail*);

/* The layouts are part of the interface (LP64, natural alignment). */
KOVA_MEV_STATIC_ASSERT(sizeof(MetricOptions) == 3, "MetricOptions is 3 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MetricOptions, hasFlag) == 0, "MetricOptions.hasFlag at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MetricOptions, flag) == 1, "MetricOptions.flag at 1");
KOVA_MEV_STATIC_ASSERT(offsetof(MetricOptions, passFlag) == 2, "MetricOptions.passFlag at 2");
KOVA_MEV_STATIC_ASSERT(sizeof(MevMessageStructList) == 16, "MevMessageStructList is 16 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MevMessageStructList, items) == 0, "MevMessageStructList.items at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MevMessageStructList, count) == 8, "MevMessageStructList.count at 8");
KOVA_MEV_STATIC_ASSERT(sizeof(MevEventNotifyDetail) == 24, "MevEventNotifyDetail is 24 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MevEventNotifyDetail, eventType) == 0, "MevEventNotifyDetail.eventType at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MevEventNotifyDetail, profile) == 8, "MevEventNotifyDetail.profile at 8");
KOVA_MEV_STATIC_ASSERT(offsetof(MevEventNotifyDetail, fullsyncResult) == 16,
                       "MevEventNotifyDetail.fullsyncResult at 16");
KOVA_MEV_STATIC_ASSERT(sizeof(MevProfileDetail) == 16, "MevProfileDetail is 16 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MevProfileDetail, count) == 0, "MevProfileDetail.count at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MevProfileDetail, entries) == 8, "MevProfileDetail.entries at 8");
KOVA_MEV_STATIC_ASSERT(sizeof(MevProfileMetric) == 144, "MevProfileMetric is 144 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MevProfileMetric, name) == 0, "MevProfileMetric.name at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MevProfileMetric, flag) == 128, "MevProfileMetric.flag at 128");
KOVA_MEV_STATIC_ASSERT(offsetof(MevProfileMetric, value) == 136, "MevProfileMetric.value at 136");
KOVA_MEV_STATIC_ASSERT(sizeof(MevFullsyncResult) == 8, "MevFullsyncResult is 8 bytes");
KOVA_MEV_STATIC_ASSERT(offsetof(MevFullsyncResult, value1) == 0, "MevFullsyncResult.value1 at 0");
KOVA_MEV_STATIC_ASSERT(offsetof(MevFullsyncResult, value2) == 4, "MevFullsyncResult.value2 at 4");

/* A new client for the vertical; NULL (with a warning) for a NULL name. */
MevPmClientHandle MevPmClientSetup(const char* verticalName);
/* Frees the client with its collectors; it neither stops the client nor its heartbeat. */
void MevPmClientDestroy(MevPmClientHandle handle);
void Start(MevPmClientHandle handle);
void Stop(MevPmClientHandle handle);

/* Sends block for the agent's acknowledgement (up to 10 s). */
int SendNumericalMetric(MevPmClientHandle handle, const char* key, double value);
int SendBooleanMetric(MevPmClientHandle handle, const char* key, bool value);
int SendStringMetric(MevPmClientHandle handle, const char* key, const char* value);
/* A record that does not convert (a NULL one too) gives -1 and sends nothing. */
int SendMessageMetric(MevPmClientHandle handle, const char* key, const void* record);
/* Records that do not convert are left out; 1 when none is left. */
int SendMessageMetricV2(MevPmClientHandle handle, const char* key, const MevMessageStructList* list,
                        const MetricOptions* options);
int SendMpTsdbMessageMetric(MevPmClientHandle handle, const char* key, const void* record);
void SendThreadHeartbeat(MevPmClientHandle handle, const char* threadName);
int DeleteMessageMetric(MevPmClientHandle handle, const char* key);
/* Records that do not convert are left out; 1 when none is left. */
int DeleteMessageMetricPart(MevPmClientHandle handle, const char* key, const MevMessageStructList* list);

void StartProcessHeartbeat(MevPmClientHandle handle, int intervalSeconds, int threshold);
void StopProcessHeartbeat(MevPmClientHandle handle);

/* A NULL collector is registered and logs "Unregistered callback" on every tick, sending its
 * kind's default (the empty string, false, 0; nothing for the message kinds). Registrations
 * made while collection runs take effect at the next StartMetricCollection. */
void RegisterStringMetricCollection(MevPmClientHandle handle, const char* key, MevStringCollectFn collect,
                                    int intervalSeconds);
void RegisterBooleanMetricCollection(MevPmClientHandle handle, const char* key, MevBoolCollectFn collect,
                                     int intervalSeconds);
void RegisterNumericMetricCollection(MevPmClientHandle handle, const char* key, MevNumericCollectFn collect,
                                     int intervalSeconds);
void RegisterMessageMetricCollection(MevPmClientHandle handle, const char* key, MevMessageCollectFn collect,
                                     MevMessageReleaseFn release, int intervalSeconds);
void RegisterCombinedMessageMetricCollection(MevPmClientHandle handle, const char* key,
                                             MevMessageCollectFn collect, MevMessageReleaseFn release,
                                             int intervalSeconds);
void UnregisterMetricCollection(MevPmClientHandle handle, const char* key);
void UnregisterMetricCollectionAll(MevPmClientHandle handle);
void StartMetricCollection(MevPmClientHandle handle);
void StopMetricCollection(MevPmClientHandle handle);

/* Event types: 1 ChannelRecover, 5 MetricManagerConfigPresent, 6 MetricManagerConfigRevoked,
 * 7 ProfileChange, 8 FullsyncResult. Collect requests (9) never reach a C callback. */
void RegisterEventNotification(MevPmClientHandle handle, int eventType, MevEventNotifyFn callback);
void UnregisterEventNotification(MevPmClientHandle handle, int eventType);
void UnregisterEventNotificationAll(MevPmClientHandle handle);

/* Refused once the client is started. */
void SetProcessName(MevPmClientHandle handle, const char* name);
/* 12 before Start. */
int StartFullsync(MevPmClientHandle handle);
int StopFullsync(MevPmClientHandle handle);

#ifdef __cplusplus
}
#endif

#undef KOVA_MEV_STATIC_ASSERT

#endif /* KOVA_MEV_MEV_PM_CLIENT_H */

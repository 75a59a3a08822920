/* A host agent in C: loads the test shim and the plug-in with dlopen, takes every function
 * with dlsym, then creates a source (with the shim's recording provider slot), checks its
 * configuration array byte for byte, raises and deletes one entity (two traps), asks for
 * cluster leadership (one sync request) and destroys the source. Exit 0 when every check held.
 * Usage: event_source_host <shim library> <root> <quorcli> */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "monitoring/event_source.h"

_Static_assert(sizeof(EventTypeCfgSampleChg) == 16, "entry size");
_Static_assert(_Alignof(EventTypeCfgSampleChg) == 8, "entry alignment");
_Static_assert(offsetof(EventTypeCfgSampleChg, isDisabled) == 2, "isDisabled");
_Static_assert(offsetof(EventTypeCfgSampleChg, isFloatingPoint) == 3, "isFloatingPoint");
_Static_assert(offsetof(EventTypeCfgSampleChg, threshold) == 4, "threshold");
_Static_assert(offsetof(EventTypeCfgSampleChg, thresholdFloatingPoint) == 8, "thresholdFloatingPoint");
_Static_assert(sizeof(SourceIdentity) == 16 && offsetof(SourceIdentity, featureId) == 8, "identity");
_Static_assert(sizeof(TenantCtx) == 24 && offsetof(TenantCtx, project) == 16, "tenant");
_Static_assert(sizeof(EventSourceUuid) == 16, "uuid");

static int failures = 0;
#define CHECK(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      fprintf(stderr, "check failed line %d: %s\n", __LINE__, #condition); \
      ++failures;                                                 \
    }                                                             \
  } while (0)

static unsigned char configBytes[16 * 8];
static int configCount = -1;
static int RecordConfig(const EventTypeCfgSampleChg* entries, int count) {
  configCount = count;
  if (count > 0 && count <= 8) memcpy(configBytes, entries, (size_t)count * 16);
  return 0;
}

/* POSIX's form of taking a function from dlsym without an object-to-function cast. */
#define TAKE(handle, name)                       \
  name##_t name;                                 \
  *(void**)(&name) = dlsym(handle, #name);       \
  CHECK(name != NULL);                           \
  if (!name) return 1

typedef EventSourceHandle (*EventSource_Create_t)(uint16_t);
typedef EventSourceHandle (*EventSource_CreateEx_t)(const SourceIdentity*);
typedef void (*EventSource_Destroy_t)(EventSourceHandle);
typedef int (*EventSource_SetConfigCallback_t)(EventSourceHandle, EventTypeConfigCallback);
typedef int (*EventSource_SetPollCallback_t)(EventSourceHandle, EventPollCallback, const uint16_t*, uint16_t);
typedef int (*EventSource_Start_t)(EventSourceHandle);
typedef int (*EventSource_SetEventInstanceSample_t)(EventSourceHandle, uint16_t, EventSourceUuid, bool, const char*);
typedef void (*EventSource_UpdateDeletedEntities_t)(EventSourceHandle, uint16_t, const EventSourceUuid*, int);
typedef void (*EventSource_ClearEntities_t)(EventSourceHandle, uint16_t, const EventSourceUuid*, int);
typedef int (*EventSource_SetClusterEventLeader_t)(EventSourceHandle, bool, const uint16_t*, uint16_t);
typedef void (*HostShim_Setup_t)(const char*, const char*);
typedef void (*HostShim_InstallRecordingProvider_t)(void);
typedef int (*HostShim_ProviderEvents_t)(void);
typedef int (*HostShim_SyncRequests_t)(void);

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <shim> <root> <quorcli>\n", argv[0]);
    return 2;
  }
  void* shim = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (!shim) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  TAKE(shim, HostShim_Setup);
  TAKE(shim, HostShim_InstallRecordingProvider);
  TAKE(shim, HostShim_ProviderEvents);
  TAKE(shim, HostShim_SyncRequests);
  HostShim_Setup(argv[2], argv[3]);
  HostShim_InstallRecordingProvider();
  void* plugin = dlopen("libkova-monitoring.so", RTLD_NOW);
  if (!plugin) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  TAKE(plugin, EventSource_Create);
  TAKE(plugin, EventSource_CreateEx);
  TAKE(plugin, EventSource_Destroy);
  TAKE(plugin, EventSource_SetConfigCallback);
  TAKE(plugin, EventSource_SetPollCallback);
  TAKE(plugin, EventSource_Start);
  TAKE(plugin, EventSource_SetEventInstanceSample);
  TAKE(plugin, EventSource_UpdateDeletedEntities);
  TAKE(plugin, EventSource_ClearEntities);
  TAKE(plugin, EventSource_SetClusterEventLeader);

  SourceIdentity identity = {"host-src", 7};
  CHECK(EventSource_CreateEx(NULL) == NULL);
  EventSourceHandle source = EventSource_CreateEx(&identity);
  CHECK(source != NULL);
  if (!source) return 1;
  CHECK(EventSource_Start(source) == EVENT_SOURCE_NO_CONFIG_CALLBACK);
  CHECK(EventSource_SetConfigCallback(source, RecordConfig) == 0);
  const uint16_t polled[] = {2};
  CHECK(EventSource_SetPollCallback(source, NULL, polled, 1) == 0);
  CHECK(EventSource_Start(source) == 0);
  /* Two definitions, 1 and 2, integer threshold 1; 2 is also disabled=0. */
  CHECK(configCount == 2);
  for (int i = 0; i < configCount && i < 2; ++i) {
    const unsigned char* e = configBytes + 16 * i;
    uint16_t id;
    int32_t threshold;
    double fp;
    memcpy(&id, e, 2);
    memcpy(&threshold, e + 4, 4);
    memcpy(&fp, e + 8, 8);
    CHECK(id == (uint16_t)(i + 1));
    CHECK(e[2] == 0 && e[3] == 0);
    CHECK(threshold == 1);
    CHECK(fp == 0.0);
  }
  EventSourceUuid entity;
  memset(entity.data, 0x42, sizeof entity.data);
  CHECK(EventSource_SetEventInstanceSample(source, 2, entity, true, "{\"vm-name\": \"web1\"}") == 0);
  CHECK(EventSource_SetEventInstanceSample(source, 65535, entity, true, NULL) == EVENT_SOURCE_UNKNOWN_TYPE);
  EventSource_UpdateDeletedEntities(source, 2, &entity, 1);
  EventSource_ClearEntities(source, 2, &entity, 0);
  CHECK(EventSource_SetClusterEventLeader(source, true, polled, 1) == EVENT_SOURCE_UNKNOWN_TYPE);
  /* 1 is a cluster event: leadership asks the provider slot for a sync. */
  const uint16_t cluster[] = {1};
  CHECK(EventSource_SetClusterEventLeader(source, true, cluster, 1) == 0);
  CHECK(HostShim_SyncRequests() == 1);
  /* The reporting worker writes the traps and Destroy drops what is still queued: stay until
   * the driver has seen both traps (a line or the end of standard input). */
  char line[16];
  printf("ready\n");
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) line[0] = 0;
  /* The provider slot comes first for every event, so it has both once both traps are out. */
  CHECK(HostShim_ProviderEvents() == 2);
  EventSource_Destroy(source);
  EventSource_Destroy(NULL);
  if (failures == 0) printf("host ok\n");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}

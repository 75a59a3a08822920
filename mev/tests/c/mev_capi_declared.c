/* Declares the 30 functions of the health client's C interface itself, without its header, and
 * links against the library: the names are exported unmangled with C linkage. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

/* Common type for the table in main. C lets any function pointer be converted to another function
   pointer type, but it must be converted back before a call; here the pointers are only compared
   with null. */
typedef void (*AnyFn)(void);

void* MevPmClientSetup(const char* verticalName);
void MevPmClientDestroy(void* handle);
void Start(void* handle);
void Stop(void* handle);
int SendNumericalMetric(void* handle, const char* key, double value);
int SendBooleanMetric(void* handle, const char* key, bool value);
int SendStringMetric(void* handle, const char* key, const char* value);
/* Records, lists and options are plain const void pointers here, as the header's struct types are
   not declared. The program still links because a C symbol name carries no parameter types. */
int SendMessageMetric(void* handle, const char* key, const void* record);
int SendMessageMetricV2(void* handle, const char* key, const void* list, const void* options);
int SendMpTsdbMessageMetric(void* handle, const char* key, const void* record);
void SendThreadHeartbeat(void* handle, const char* threadName);
int DeleteMessageMetric(void* handle, const char* key);
int DeleteMessageMetricPart(void* handle, const char* key, const void* list);
void StartProcessHeartbeat(void* handle, int intervalSeconds, int threshold);
void StopProcessHeartbeat(void* handle);
void RegisterStringMetricCollection(void* handle, const char* key, char* (*collect)(void), int intervalSeconds);
void RegisterBooleanMetricCollection(void* handle, const char* key, bool (*collect)(void), int intervalSeconds);
void RegisterNumericMetricCollection(void* handle, const char* key, double (*collect)(void), int intervalSeconds);
/* A message collector comes with a second callback that takes back the record it returned; the
   string, boolean and numeric registrations above have none. */
void RegisterMessageMetricCollection(void* handle, const char* key, void* (*collect)(void), void (*release)(void*),
                                     int intervalSeconds);
void RegisterCombinedMessageMetricCollection(void* handle, const char* key, void* (*collect)(void),
                                             void (*release)(void*), int intervalSeconds);
void UnregisterMetricCollection(void* handle, const char* key);
void UnregisterMetricCollectionAll(void* handle);
void StartMetricCollection(void* handle);
void StopMetricCollection(void* handle);
void RegisterEventNotification(void* handle, int eventType, void (*callback)(void*));
void UnregisterEventNotification(void* handle, int eventType);
void UnregisterEventNotificationAll(void* handle);
void SetProcessName(void* handle, const char* name);
int StartFullsync(void* handle);
int StopFullsync(void* handle);

int main(void) {
  /* Taking each address makes the linker resolve the name, so an export that is missing or mangled
     breaks the build of this program and not a later call. A function added to the declarations
     needs an entry here too, and the expected count at the end must follow. */
  AnyFn functions[] = {
      (AnyFn)MevPmClientSetup, (AnyFn)MevPmClientDestroy, (AnyFn)Start, (AnyFn)Stop,
      (AnyFn)SendNumericalMetric, (AnyFn)SendBooleanMetric, (AnyFn)SendStringMetric, (AnyFn)SendMessageMetric,
      (AnyFn)SendMessageMetricV2, (AnyFn)SendMpTsdbMessageMetric, (AnyFn)SendThreadHeartbeat,
      (AnyFn)DeleteMessageMetric, (AnyFn)DeleteMessageMetricPart, (AnyFn)StartProcessHeartbeat,
      (AnyFn)StopProcessHeartbeat, (AnyFn)RegisterStringMetricCollection, (AnyFn)RegisterBooleanMetricCollection,
      (AnyFn)RegisterNumericMetricCollection, (AnyFn)RegisterMessageMetricCollection,
      (AnyFn)RegisterCombinedMessageMetricCollection, (AnyFn)UnregisterMetricCollection,
      (AnyFn)UnregisterMetricCollectionAll, (AnyFn)StartMetricCollection, (AnyFn)StopMetricCollection,
      (AnyFn)RegisterEventNotification, (AnyFn)UnregisterEventNotification, (AnyFn)UnregisterEventNotificationAll,
      (AnyFn)SetProcessName, (AnyFn)StartFullsync, (AnyFn)StopFullsync};
  size_t i, n = 0;
  /* Each comparison yields 1 or 0, so n counts the entries with a non-null address. */
  for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) n += functions[i] != 0;
  /* A NULL handle is refused by every function without touching anything. */
  if (StartFullsync(NULL) != -1 || SendNumericalMetric(NULL, "k", 1) != -1) {
    /* Reached as soon as one call returns something other than -1; when StartFullsync does, the
       second call is not made. These two stand for the functions that report a result, and no
       client is set up in this program. */
    printf("FAIL NULL handle\n");
    return 1;
  }
  printf("declared ok: %u functions\n", (unsigned)n);
  /* The exit status is what tells success: 30 non-null addresses give 0, any other count gives 1. */
  return n == 30 ? 0 : 1;
}

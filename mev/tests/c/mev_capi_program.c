/* A C agent process using the health client through its installed C header: the whole order of
 * calls (setup, process name, collectors, events, Start, heartbeat, collection, every kind of
 * send, full sync, Stop, destroy) against the agent at 127.0.0.1:1236. It prints what its event
 * callbacks receive, "ready" once its sends are done (the agent then pushes its events), and
 * exits 0 when every step gave what it should; otherwise it prints "FAIL ..." and exits 1. */
#include "mev/mev_pm_client.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "packed_structs.h"

/* The header's layouts, asserted again in this translation unit. */
_Static_assert(sizeof(MetricOptions) == 3, "MetricOptions");
_Static_assert(offsetof(MetricOptions, flag) == 1 && offsetof(MetricOptions, passFlag) == 2, "MetricOptions");
_Static_assert(sizeof(MevMessageStructList) == 16 && offsetof(MevMessageStructList, count) == 8, "list");
/* 24 bytes hold the event type, padded to 8, and two 8-byte pointers, so these checks assume a
   64-bit target. */
_Static_assert(sizeof(MevEventNotifyDetail) == 24, "detail");
_Static_assert(offsetof(MevEventNotifyDetail, profile) == 8, "detail.profile");
_Static_assert(offsetof(MevEventNotifyDetail, fullsyncResult) == 16, "detail.fullsyncResult");
_Static_assert(sizeof(MevProfileDetail) == 16 && offsetof(MevProfileDetail, entries) == 8, "profile");
_Static_assert(sizeof(MevProfileMetric) == 144, "metric");
/* The flag at 128 is followed by padding up to 136, where the 8-byte value is aligned; unlike the
   test structs below, this layout is not packed. */
_Static_assert(offsetof(MevProfileMetric, flag) == 128 && offsetof(MevProfileMetric, value) == 136, "metric");
_Static_assert(sizeof(MevFullsyncResult) == 8 && offsetof(MevFullsyncResult, value2) == 4, "fullsync");
/* The packed test structs: (int32, double, bool) is 13 bytes at 0, 4 and 12. */
_Static_assert(sizeof(PackedTrio) == 13, "trio");
_Static_assert(offsetof(PackedTrio, a) == 0 && offsetof(PackedTrio, b) == 4 && offsetof(PackedTrio, c) == 12, "trio");
_Static_assert(sizeof(PackedAgentMessage) == 65, "agent message");

/* Raised in callbacks while main sleeps in WaitFor, hence atomic. The plain failures counter needs
   no such care because only main reaches Fail, through Expect. */
static atomic_int channelRecovers;
static atomic_int profileChanges;
static atomic_int fullsyncResults;
static atomic_int numericCalls;
static atomic_int messageCollects;
static atomic_int messageReleases;
static int failures;

/* Records the failure and lets the run go on, so one run can report several; main turns the total
   into the exit status. */
static void Fail(const char* what, long got) {
  printf("FAIL %s (got %ld)\n", what, got);
  fflush(stdout);
  ++failures;
}

static void Expect(int condition, const char* what, long got) {
  if (!condition) Fail(what, got);
}

/* Polls `counter` until it reaches `want` or `seconds` pass. */
static int WaitFor(atomic_int* counter, int want, int seconds) {
  /* A pause of 10 ms gives 100 polls a second, so a 30 s wait is at most 3000 polls. */
  struct timespec pause = {0, 10 * 1000 * 1000};
  int i;
  for (i = 0; i < seconds * 100; ++i) {
    if (atomic_load(counter) >= want) return 1;
    nanosleep(&pause, NULL);
  }
  /* One more look, for an increment that came during the last pause. */
  return atomic_load(counter) >= want;
}

/* Prints one line per event, with the profile and full sync parts only when their pointers are
   set. A profile with two entries reads like "event 7 count 2 | a 1 5 | b 0 6". */
static void OnEvent(MevEventNotifyDetail* detail) {
  uint64_t i;
  printf("event %d", (int)detail->eventType);
  if (detail->profile) {
    printf(" count %lu", (unsigned long)detail->profile->count);
    for (i = 0; i < detail->profile->count; ++i) {
      const MevProfileMetric* m = detail->profile->entries[i];
      printf(" | %s %d %lu", m->name, m->flag ? 1 : 0, (unsigned long)m->value);
    }
  }
  if (detail->fullsyncResult) {
    printf(" result %u %u", (unsigned)detail->fullsyncResult->value1, (unsigned)detail->fullsyncResult->value2);
  }
  printf("\n");
  fflush(stdout);
  /* Counted after the line is printed and flushed, so once main sees the counter move the event's
     output is already out. */
  if (detail->eventType == 1) atomic_fetch_add(&channelRecovers, 1);
  if (detail->eventType == 7) atomic_fetch_add(&profileChanges, 1);
  if (detail->eventType == 8) atomic_fetch_add(&fullsyncResults, 1);
}

static double Numeric(void) {
  atomic_fetch_add(&numericCalls, 1);
  return 2.75;
}

/* Static storage keeps the text valid after Text returns, as a string collector has no release
   callback. */
static char collectedText[] = "collected text";
static char* Text(void) { return collectedText; }

/* Messages store pointers to these arrays and not copies, so they must outlive every record,
   including the static one below. */
static int64_t samples[] = {4, 5};
static PackedKeyValue labels[] = {{"label", "value"}};
static PackedAgentMessage collected;

static void* CollectMessage(void) {
  atomic_fetch_add(&messageCollects, 1);
  return &collected;
}

/* Counts only the pointer CollectMessage handed out; a release with any other address would leave
   the two counters unequal and fail the check in main. */
static void ReleaseMessage(void* record) {
  if (record == &collected) atomic_fetch_add(&messageReleases, 1);
}

/* Builds a record by value. The copy is shallow: name, samples and labels still point at the
   caller's string and the shared arrays, and the counts 2 and 1 must match those arrays' lengths. */
static PackedAgentMessage Message(const char* name, double value) {
  PackedAgentMessage m;
  memset(&m, 0, sizeof m);
  m.name = name;
  m.signedValue = -2;
  m.unsignedValue = 3;
  m.doubleValue = value;
  m.boolValue = true;
  m.samples.count = 2;
  m.samples.items = samples;
  m.labels.count = 1;
  m.labels.items = labels;
  return m;
}

int main(void) {
  PackedAgentMessage one = Message("one", 1.5);
  PackedAgentMessage two = Message("two", 2.5);
  PackedAgentMessage broken = Message("broken", 0);
  void* items[3];
  MevMessageStructList list;
  MetricOptions options = {1, 1, 0};
  MevPmClientHandle handle;
  int rc;

  broken.labels.items = NULL; /* a count and no elements: does not convert */
  /* Filled before the collector is registered, so no collection can see a zeroed record. */
  collected = Message("collected", 9.25);

  handle = MevPmClientSetup("cvert");
  Expect(handle != NULL, "setup", 0);
  /* Nothing below can run without a handle, so this failure ends the program at once, unlike the
     others. */
  if (!handle) return 1;
  SetProcessName(handle, "cproc");
  RegisterNumericMetricCollection(handle, "c.collected.num", Numeric, 1);
  RegisterStringMetricCollection(handle, "c.collected.str", Text, 1);
  RegisterMessageMetricCollection(handle, "c.collected.msg", CollectMessage, ReleaseMessage, 1);
  /* Registered before Start so that the first ChannelRecover, which the wait below depends on, is
     not missed. The three types are those OnEvent counts. */
  RegisterEventNotification(handle, 1, OnEvent);
  RegisterEventNotification(handle, 7, OnEvent);
  RegisterEventNotification(handle, 8, OnEvent);
  Start(handle);
  /* The link is up once ChannelRecover arrives. */
  Expect(WaitFor(&channelRecovers, 1, 30), "channel recover", atomic_load(&channelRecovers));
  StartProcessHeartbeat(handle, 1, 3);
  StartMetricCollection(handle);

  rc = SendNumericalMetric(handle, "c.num", 2.5);
  Expect(rc == 0, "SendNumericalMetric", rc);
  rc = SendBooleanMetric(handle, "c.bool", true);
  Expect(rc == 0, "SendBooleanMetric", rc);
  rc = SendStringMetric(handle, "c.str", "hello");
  Expect(rc == 0, "SendStringMetric", rc);
  rc = SendMessageMetric(handle, "c.msg", &one);
  Expect(rc == 0, "SendMessageMetric", rc);
  /* A single record that does not convert fails the whole call with -1, in contrast to the list
     below. */
  rc = SendMessageMetric(handle, "c.broken", &broken);
  Expect(rc == -1, "SendMessageMetric of a broken record", rc);
  /* The bad record sits between two good ones, and the call is still expected to return 0. */
  items[0] = &one;
  items[1] = &broken;
  items[2] = &two;
  list.items = items;
  list.count = 3;
  rc = SendMessageMetricV2(handle, "c.list", &list, &options);
  Expect(rc == 0, "SendMessageMetricV2", rc);
  rc = SendMpTsdbMessageMetric(handle, "c.mp", &two);
  Expect(rc == 0, "SendMpTsdbMessageMetric", rc);
  rc = DeleteMessageMetric(handle, "c.del");
  Expect(rc == 0, "DeleteMessageMetric", rc);
  /* Starting one element later leaves broken and two, so this list begins with the record that
     does not convert. */
  list.items = items + 1;
  list.count = 2;
  rc = DeleteMessageMetricPart(handle, "c.delpart", &list);
  Expect(rc == 0, "DeleteMessageMetricPart", rc);
  /* This key is expected to be turned down with 1, a different result from the -1 of a failed
     conversion. */
  rc = SendNumericalMetric(handle, "heartbeat", 1);
  Expect(rc == 1, "SendNumericalMetric under heartbeat", rc);
  SendThreadHeartbeat(handle, "cthread");
  rc = StartFullsync(handle);
  Expect(rc == 0, "StartFullsync", rc);
  rc = StopFullsync(handle);
  Expect(rc == 0, "StopFullsync", rc);
  /* The sends must leave the caller's records alone; the name's text and the samples pointer of
     the first one are compared. */
  Expect(strcmp(one.name, "one") == 0 && one.samples.items == samples, "records unchanged", 0);

  printf("ready\n");
  /* Output to a pipe is buffered, so without the flush the reader might not see "ready" and the
     events awaited next would not be pushed. */
  fflush(stdout);
  Expect(WaitFor(&profileChanges, 1, 30), "profile change", atomic_load(&profileChanges));
  Expect(WaitFor(&fullsyncResults, 1, 30), "fullsync result", atomic_load(&fullsyncResults));
  /* Two calls show that the 1 s collector repeats and did not just run once. */
  Expect(WaitFor(&numericCalls, 2, 30), "collector ticks", atomic_load(&numericCalls));

  /* Collection stops before the counters are compared, since a collect between the two reads would
     make them differ. */
  StopMetricCollection(handle);
  Expect(atomic_load(&messageCollects) >= 1, "message collects", atomic_load(&messageCollects));
  Expect(atomic_load(&messageCollects) == atomic_load(&messageReleases), "one release per collect",
         atomic_load(&messageReleases));
  StopProcessHeartbeat(handle);
  UnregisterEventNotificationAll(handle);
  UnregisterMetricCollectionAll(handle);
  Stop(handle);
  /* Last use of the handle: callbacks, collectors and the link have been shut down before it is
     destroyed. */
  MevPmClientDestroy(handle);
  printf("done %d\n", failures);
  return failures == 0 ? 0 : 1;
}

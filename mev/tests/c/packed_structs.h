/* Packed C structs standing for the test messages (mev_packed_test.proto) and for the metric
 * messages of the health client, laid out as the packed struct conversion reads them: one slot
 * per field in declaration order, no padding. Shared by the C programs, the conversion tests and
 * the benchmark. */
#ifndef KOVA_MEV_TESTS_C_PACKED_STRUCTS_H
#define KOVA_MEV_TESTS_C_PACKED_STRUCTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PACKED_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define PACKED_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#define PACKED __attribute__((packed))

/* A repeated field's slot: count, then a pointer to the elements. */
typedef struct PACKED PackedSlice {
  uint64_t count;
  const void* items;
} PackedSlice;

typedef struct PACKED PackedTrio {
  int32_t a;
  double b;
  bool c;
} PackedTrio;

typedef struct PACKED PackedSingulars {
  int32_t i32;
  int64_t i64;
  uint32_t u32;
  uint64_t u64;
  double d;
  float f;
  bool b;
  int32_t e;
  const char* s;
  const PackedTrio* m;
} PackedSingulars;

typedef struct PACKED PackedRepeateds {
  int32_t head;
  PackedSlice ints;
  PackedSlice flags;
  PackedSlice colours;
  PackedSlice doubles;
  /* repeated string names: no slot */
  PackedSlice trios;
  int32_t tail;
} PackedRepeateds;

typedef struct PACKED PackedRepeatedFirst {
  PackedSlice ints;
  int32_t tail;
} PackedRepeatedFirst;

typedef struct PACKED PackedOuter {
  const char* label;
  const PackedTrio* inner;
  int32_t after;
} PackedOuter;

typedef struct PACKED PackedWide {
  int32_t f1;
  int64_t f2;
  uint32_t f3;
  uint64_t f4;
  double f5;
  float f6;
  bool f7;
  int32_t f8;
  const char* f9;
  int32_t f10;
  int64_t f11;
  double f12;
  bool f13;
  const char* f14;
  uint32_t f15;
  uint64_t f16;
  float f17;
  PackedSlice r18;
  PackedSlice r19;
  PackedSlice r20;
} PackedWide;

/* KeyValuePairMsg. */
typedef struct PACKED PackedKeyValue {
  const char* key;
  const char* value;
} PackedKeyValue;

/* MetricsAgentMessage and AgentsMetricsMsg share this layout. */
typedef struct PACKED PackedAgentMessage {
  const char* name;
  int64_t signedValue;
  uint64_t unsignedValue;
  double doubleValue;
  bool boolValue;
  PackedSlice samples; /* int64 */
  PackedSlice labels;  /* PackedKeyValue */
} PackedAgentMessage;

PACKED_STATIC_ASSERT(sizeof(PackedSlice) == 16, "slice is 16 bytes");
PACKED_STATIC_ASSERT(sizeof(PackedTrio) == 13, "(int32, double, bool) is 13 bytes");
PACKED_STATIC_ASSERT(offsetof(PackedTrio, a) == 0, "trio.a at 0");
PACKED_STATIC_ASSERT(offsetof(PackedTrio, b) == 4, "trio.b at 4");
PACKED_STATIC_ASSERT(offsetof(PackedTrio, c) == 12, "trio.c at 12");
PACKED_STATIC_ASSERT(sizeof(PackedSingulars) == 57, "singulars are 57 bytes");
PACKED_STATIC_ASSERT(offsetof(PackedSingulars, s) == 41, "singulars.s at 41");
PACKED_STATIC_ASSERT(sizeof(PackedRepeateds) == 88, "repeateds are 88 bytes");
PACKED_STATIC_ASSERT(offsetof(PackedRepeateds, trios) == 68, "repeateds.trios at 68");
PACKED_STATIC_ASSERT(sizeof(PackedRepeatedFirst) == 20, "repeated-first is 20 bytes");
PACKED_STATIC_ASSERT(sizeof(PackedOuter) == 20, "outer is 20 bytes");
PACKED_STATIC_ASSERT(sizeof(PackedWide) == 142, "wide is 142 bytes");
PACKED_STATIC_ASSERT(sizeof(PackedKeyValue) == 16, "key-value is 16 bytes");
PACKED_STATIC_ASSERT(sizeof(PackedAgentMessage) == 65, "agent message is 65 bytes");
PACKED_STATIC_ASSERT(offsetof(PackedAgentMessage, samples) == 33, "agent message samples at 33");

#undef PACKED_STATIC_ASSERT

#endif /* KOVA_MEV_TESTS_C_PACKED_STRUCTS_H */

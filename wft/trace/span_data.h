// The record of one span as processors queue it and exporters read it: name, context, parent,
// times, attributes, events and links, with the tracer's scope and the provider's resource.
// Attribute values are owned copies, so nothing in a record points into a caller's memory.
// Threads: a record belongs to one owner at a time (the open span, then the processor, then
// the exporter); scope and resource are immutable and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wft/trace/attribute_value.h"
#include "wft/trace/span_context.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

// AttributeValue with strings and arrays copied; the alternatives keep AttributeValue's order
// (C strings and string views both become std::string).
using OwnedAttributeValue =
    std::variant<bool, int32_t, int64_t, uint32_t, uint64_t, double, std::string, std::vector<bool>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<uint32_t>, std::vector<uint64_t>,
                 std::vector<double>, std::vector<std::string>>;

OwnedAttributeValue ToOwned(const AttributeValue& value);

// Attributes in insertion order; setting a key again replaces its value in place.
class AttributeList {
 public:
  using Entry = std::pair<std::string, OwnedAttributeValue>;

  void Set(std::string_view key, const AttributeValue& value);
  void Set(std::string_view key, OwnedAttributeValue value);
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The value under key, or null.
  const OwnedAttributeValue* Find(std::string_view key) const;

 private:
  std::vector<Entry> entries_;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  AttributeList attributes;
};

// What produced the spans: the process's attributes ("service.name" and the sdk keys).
struct Resource {
  AttributeList attributes;
  std::string schema_url;

  // The resource attributes, then "telemetry.sdk.language" = "cpp", "telemetry.sdk.name" =
  // "kova-wft" and "telemetry.sdk.version" = the library's version (unless given).
  static std::shared_ptr<const Resource> Create(const AttributeList& attributes, const std::string& schema_url);
  // The value of "service.name" as a string, or "".
  std::string ServiceName() const;
};

// The tracer that started a span, with the provider's resource.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
  std::shared_ptr<const Resource> resource;
};

struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parent_span_id{};  // zero for a span without a parent
  SpanContext parent;       // the explicit parent as given (flags, remote mark); invalid for none
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;
  std::chrono::nanoseconds duration{0};  // steady clock, start to end
  AttributeList attributes;
  std::vector<SpanEvent> events;
  std::vector<SpanContext> links;
  std::shared_ptr<const InstrumentationScope> scope;

  // Empties the record for reuse, keeping the storage of its strings and lists.
  void Clear();
};

// A per-thread cache of cleared records, so that spans ended on one thread and exported on
// another do not cost a cross-thread free and malloc each: the batch processor refills the
// ending thread's cache with records its worker has exported and cleared.
// A cached record, or a new one.
std::unique_ptr<SpanData> NewSpanData();
// How many records the calling thread's cache would take.
size_t SpanDataCacheRoom();
// Adds a cleared record to the calling thread's cache (freed when the cache is full).
void CacheSpanData(std::unique_ptr<SpanData> record);

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

/*
 * Copies attribute values out of the caller's memory, keeps them in ordered lists, recycles span
 * records and builds resources. Values pass through ToOwned before a list stores them, so a list
 * can outlive the views it was filled from. Records circulate through a cache private to each
 * thread: NewSpanData takes from it, and a record must go through Clear before CacheSpanData puts
 * it back, because neither cache function resets fields.
 */
#include "wft/trace/span_data.h"

#include <type_traits>

// KOVA_WFT_VERSION comes from the build (the project version).

namespace kova {
namespace wft {
namespace trace {
namespace {

template <class T>
std::vector<T> CopyArray(const AttributeArray<T>& view) {
  return std::vector<T>(view.begin(), view.end());
}

// Overload resolution prefers this function to the template for string views; the template would
// copy only the views and leave them pointing at the caller's text.
std::vector<std::string> CopyArray(const AttributeArray<std::string_view>& view) {
  std::vector<std::string> out;
  out.reserve(view.size());
  for (std::string_view s : view) out.emplace_back(s);
  return out;
}

}  // namespace

OwnedAttributeValue ToOwned(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> OwnedAttributeValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, const char*>) {
          // A null C string is stored as an empty string, since constructing std::string from null
          // is undefined.
          return std::string(v ? v : "");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_arithmetic_v<T>) {
          return v;
        } else {
          return CopyArray(v);
        }
      },
      value);
}

void AttributeList::Set(std::string_view key, const AttributeValue& value) { Set(key, ToOwned(value)); }

void AttributeList::Set(std::string_view key, OwnedAttributeValue value) {
  // Lookup is a linear scan. Setting a, b, then a again leaves the order a, b with the new value
  // for a.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers into the list's vector, so adding a key may invalidate it; use it before the
// next Set.
const OwnedAttributeValue* AttributeList::Find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

namespace {

constexpr size_t kSpanDataCacheSize = 64;

std::vector<std::unique_ptr<SpanData>>& ThreadCache() {
  thread_local std::vector<std::unique_ptr<SpanData>> cache;
  return cache;
}

}  // namespace

void SpanData::Clear() {
  name.clear();
  context = SpanContext();
  parent_span_id = SpanId{};
  parent = SpanContext();
  start_time = end_time = std::chrono::system_clock::time_point();
  duration = std::chrono::nanoseconds(0);
  attributes = AttributeList();
  events.clear();
  links.clear();
  // Dropping the reference keeps a cached record from holding its scope, and through it the
  // resource, alive.
  scope.reset();
}

std::unique_ptr<SpanData> NewSpanData() {
  auto& cache = ThreadCache();
  if (cache.empty()) return std::make_unique<SpanData>();
  // The newest cached record is handed out first, exactly as it was stored.
  std::unique_ptr<SpanData> record = std::move(cache.back());
  cache.pop_back();
  return record;
}

size_t SpanDataCacheRoom() {
  auto& cache = ThreadCache();
  // Sizes are unsigned, so the comparison guards the subtraction from wrapping. With 60 records
  // cached the room is 4.
  return kSpanDataCacheSize > cache.size() ? kSpanDataCacheSize - cache.size() : 0;
}

void CacheSpanData(std::unique_ptr<SpanData> record) {
  auto& cache = ThreadCache();
  // When the cache is full the record stays in the parameter and is freed on return.
  if (cache.size() < kSpanDataCacheSize) cache.push_back(std::move(record));
}

std::shared_ptr<const Resource> Resource::Create(const AttributeList& attributes, const std::string& schema_url) {
  auto resource = std::make_shared<Resource>();
  resource->attributes = attributes;
  resource->schema_url = schema_url;
  auto set_default = [&](const char* key, std::string value) {
    // Looking first lets a value given by the caller win over the default. The explicit wrap
    // selects the Set overload that moves the value in.
    if (!resource->attributes.Find(key)) resource->attributes.Set(key, OwnedAttributeValue(std::move(value)));
  };
  set_default("telemetry.sdk.language", "cpp");
  set_default("telemetry.sdk.name", "kova-wft");
  set_default("telemetry.sdk.version", KOVA_WFT_VERSION);
  return resource;
}

std::string Resource::ServiceName() const {
  const OwnedAttributeValue* value = attributes.Find("service.name");
  // A "service.name" of another type, such as an integer, gives "" instead of an exception from
  // std::get.
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return "";
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

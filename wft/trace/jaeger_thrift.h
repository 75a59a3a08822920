// Thrift encoding of spans for Jaeger receivers, written by hand from the Jaeger IDL field ids:
// Batch {1 process, 2 spans}, Process {1 serviceName, 2 tags}, Span {1 traceIdLow, 2 traceIdHigh,
// 3 spanId, 4 parentSpanId, 5 operationName, 6 references, 7 flags, 8 startTime, 9 duration,
// 10 tags, 11 logs}, Tag, Log and SpanRef. Ids are the big-endian words of the layer's ids;
// links become FOLLOWS_FROM references, events Logs led by ("event", name); every span carries
// the tags "otel.library.name" and "otel.library.version"; the process tags are the resource's
// attributes other than "service.name". Times are microseconds since the epoch.
// Attribute tags: bool BOOL; 32-bit and signed 64-bit values LONG; unsigned 64-bit values up to
// 2^63 - 1 LONG, larger ones STRING of the decimal number; double DOUBLE; strings STRING;
// arrays one tag per element under the same key.
// Threads: plain functions and a value-only encoder; nothing is shared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wft/trace/span_data.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

// The bare Batch of spans in the binary protocol (the body of an HTTP submission). The process
// comes from resource (which may be null).
std::string EncodeBinaryBatch(const Resource* resource, const std::vector<const SpanData*>& spans);

// Datagrams for an agent: each one compact-protocol message "emitBatch" (oneway, sequence id
// 0) whose argument field 1 is a Batch.
class CompactBatchEncoder {
 public:
  explicit CompactBatchEncoder(const Resource* resource);

  // One span as a compact-protocol Span struct, as it appears inside the list of a Batch.
  static std::string EncodeSpan(const SpanData& span);
  // All spans one after the other into *bytes; (*ends)[i] is where span i ends.
  static void EncodeSpans(const std::vector<const SpanData*>& spans, std::string* bytes, std::vector<size_t>* ends);
  // The bytes a datagram of count spans needs besides the spans' own.
  size_t Overhead(size_t count) const;
  // The datagram holding the given pre-encoded spans.
  std::string Datagram(const std::vector<std::string_view>& spans) const;

 private:
  const Resource* resource_;
  size_t empty_size_;  // a datagram of zero spans
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

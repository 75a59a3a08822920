/*
 * Turns span records into Jaeger's Thrift structures, as a binary-protocol batch for HTTP or as
 * compact-protocol datagrams for an agent. The field writers are templates on the protocol, so
 * both encodings share one description of spans, tags and process. Thrift puts a list's length
 * before its elements, so tags are counted in one pass and written in a second, and the two passes
 * must agree. For datagrams, spans are encoded first, then Datagram splices their bytes into a
 * message whose size Overhead gives in advance.
 */
#include "wft/trace/jaeger_thrift.h"

#include <cstdint>
#include <limits>
#include <type_traits>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace kova {
namespace wft {
namespace trace {
namespace {

using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::transport::TMemoryBuffer;
using CompactProtocol = apache::thrift::protocol::TCompactProtocolT<TMemoryBuffer>;
using BinaryProtocol = apache::thrift::protocol::TBinaryProtocolT<TMemoryBuffer>;

// TagType and SpanRefType of the IDL.
enum TagType : int32_t { kTagString = 0, kTagDouble = 1, kTagBool = 2, kTagLong = 3 };
constexpr int32_t kFollowsFrom = 1;
// Written as the flags of each span; nothing in the span record is consulted for it.
constexpr int32_t kSampled = 1;

// The cast truncates, so 1,999 ns after the epoch becomes 1 microsecond.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Thrift has no unsigned integers, so ids travel as the same 64 bits read as signed: an id of all
// one bits is written as -1.
int64_t AsI64(uint64_t word) { return static_cast<int64_t>(word); }

// Leaves the Tag struct open. The caller must write exactly one value field matching the type,
// then call WriteTagEnd. The value's field id is the type plus 3: string 0 uses field 3, long 3
// uses field 6.
template <class P>
void WriteTagHead(P& p, const std::string& key, int32_t type) {
  p.writeStructBegin("Tag");
  p.writeFieldBegin("key", T_STRING, 1);
  p.writeString(key);
  p.writeFieldEnd();
  p.writeFieldBegin("vType", T_I32, 2);
  p.writeI32(type);
  p.writeFieldEnd();
}

template <class P>
void WriteTagEnd(P& p) {
  p.writeFieldStop();
  p.writeStructEnd();
}

template <class P>
void WriteStringTag(P& p, const std::string& key, const std::string& value) {
  WriteTagHead(p, key, kTagString);
  p.writeFieldBegin("vStr", T_STRING, 3);
  p.writeString(value);
  p.writeFieldEnd();
  WriteTagEnd(p);
}

// One scalar as a tag.
template <class P, class T>
void WriteScalarTag(P& p, const std::string& key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    WriteTagHead(p, key, kTagBool);
    p.writeFieldBegin("vBool", T_BOOL, 5);
    p.writeBool(v);
    p.writeFieldEnd();
    WriteTagEnd(p);
  } else if constexpr (std::is_same_v<T, double>) {
    WriteTagHead(p, key, kTagDouble);
    p.writeFieldBegin("vDouble", T_DOUBLE, 4);
    p.writeDouble(v);
    p.writeFieldEnd();
    WriteTagEnd(p);
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteStringTag(p, key, v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // A cast above 2^63 - 1 would come out negative, so 9223372036854775808 goes out as a string
    // of digits while 9223372036854775807 is still a long.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      WriteStringTag(p, key, std::to_string(v));
      return;
    }
    WriteTagHead(p, key, kTagLong);
    p.writeFieldBegin("vLong", T_I64, 6);
    p.writeI64(static_cast<int64_t>(v));
    p.writeFieldEnd();
    WriteTagEnd(p);
  } else {
    // The remaining integer types all fit in a signed 64-bit value, so the widening keeps sign and
    // magnitude: an unsigned 4294967295 stays 4294967295.
    WriteTagHead(p, key, kTagLong);
    p.writeFieldBegin("vLong", T_I64, 6);
    p.writeI64(static_cast<int64_t>(v));
    p.writeFieldEnd();
    WriteTagEnd(p);
  }
}

// Gives the number of tags WriteAttributeTags produces for one value: 1 for a scalar or string, 3
// for a three-element array, 0 for an empty array, whose key then doesn't appear at all. A change
// to how either function expands a value must be made in both.
size_t TagCount(const OwnedAttributeValue& value) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
          return 1;
        } else {
          return v.size();
        }
      },
      value);
}

// The sum goes into a list header before any tag is written. Pass the same skip key here and to
// WriteAttributeTags, or the header will disagree with the elements and the reader will lose its
// place in the stream.
size_t TagCount(const AttributeList& attributes, const char* skip = nullptr) {
  size_t n = 0;
  for (const auto& [key, value] : attributes.entries()) {
    if (skip && key == skip) continue;
    n += TagCount(value);
  }
  return n;
}

template <class P>
void WriteAttributeTags(P& p, const AttributeList& attributes, const char* skip = nullptr) {
  for (const auto& [key, value] : attributes.entries()) {
    if (skip && key == skip) continue;
    std::visit(
        [&, &key = key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
            WriteScalarTag(p, key, v);
          } else {
            // The cast fixes the type WriteScalarTag deduces. A container whose iterator yields a
            // proxy instead of a real bool would otherwise fall through to the long branch.
            for (const auto& item : v) WriteScalarTag(p, key, static_cast<typename T::value_type>(item));
          }
        },
        value);
  }
}

template <class P>
void WriteProcess(P& p, const Resource* resource) {
  p.writeStructBegin("Process");
  p.writeFieldBegin("serviceName", T_STRING, 1);
  p.writeString(resource ? resource->ServiceName() : std::string());
  p.writeFieldEnd();
  // The service name already went out as field 1, so it is left out of both the count and the
  // tags. With no other attributes the list field is omitted altogether.
  size_t tags = resource ? TagCount(resource->attributes, "service.name") : 0;
  if (tags != 0) {
    p.writeFieldBegin("tags", T_LIST, 2);
    p.writeListBegin(T_STRUCT, static_cast<uint32_t>(tags));
    WriteAttributeTags(p, resource->attributes, "service.name");
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

template <class P>
void WriteI64Field(P& p, const char* name, int16_t id, int64_t v) {
  p.writeFieldBegin(name, T_I64, id);
  p.writeI64(v);
  p.writeFieldEnd();
}

template <class P>
void WriteSpan(P& p, const SpanData& span) {
  p.writeStructBegin("Span");
  WriteI64Field(p, "traceIdLow", 1, AsI64(TraceIdLow(span.context.trace_id)));
  WriteI64Field(p, "traceIdHigh", 2, AsI64(TraceIdHigh(span.context.trace_id)));
  WriteI64Field(p, "spanId", 3, AsI64(SpanIdWord(span.context.span_id)));
  WriteI64Field(p, "parentSpanId", 4, AsI64(SpanIdWord(span.parent_span_id)));
  p.writeFieldBegin("operationName", T_STRING, 5);
  p.writeString(span.name);
  p.writeFieldEnd();
  if (!span.links.empty()) {
    p.writeFieldBegin("references", T_LIST, 6);
    p.writeListBegin(T_STRUCT, static_cast<uint32_t>(span.links.size()));
    for (const auto& link : span.links) {
      p.writeStructBegin("SpanRef");
      p.writeFieldBegin("refType", T_I32, 1);
      p.writeI32(kFollowsFrom);
      p.writeFieldEnd();
      WriteI64Field(p, "traceIdLow", 2, AsI64(TraceIdLow(link.trace_id)));
      WriteI64Field(p, "traceIdHigh", 3, AsI64(TraceIdHigh(link.trace_id)));
      WriteI64Field(p, "spanId", 4, AsI64(SpanIdWord(link.span_id)));
      p.writeFieldStop();
      p.writeStructEnd();
    }
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldBegin("flags", T_I32, 7);
  p.writeI32(kSampled);
  p.writeFieldEnd();
  WriteI64Field(p, "startTime", 8, Micros(span.start_time));
  WriteI64Field(p, "duration", 9,
                std::chrono::duration_cast<std::chrono::microseconds>(span.duration).count());
  p.writeFieldBegin("tags", T_LIST, 10);
  // The 2 covers the library name and version tags below, which are written as empty strings when
  // the span has no scope. Three scalar attributes and one four-element array give 3 + 4 + 2 = 9.
  p.writeListBegin(T_STRUCT, static_cast<uint32_t>(TagCount(span.attributes) + 2));
  WriteAttributeTags(p, span.attributes);
  WriteStringTag(p, "otel.library.name", span.scope ? span.scope->name : std::string());
  WriteStringTag(p, "otel.library.version", span.scope ? span.scope->version : std::string());
  p.writeListEnd();
  p.writeFieldEnd();
  if (!span.events.empty()) {
    p.writeFieldBegin("logs", T_LIST, 11);
    p.writeListBegin(T_STRUCT, static_cast<uint32_t>(span.events.size()));
    for (const auto& event : span.events) {
      p.writeStructBegin("Log");
      WriteI64Field(p, "timestamp", 1, Micros(event.time));
      p.writeFieldBegin("fields", T_LIST, 2);
      // The 1 is the leading "event" tag, so an event without attributes still has one field.
      p.writeListBegin(T_STRUCT, static_cast<uint32_t>(TagCount(event.attributes) + 1));
      WriteStringTag(p, "event", event.name);
      WriteAttributeTags(p, event.attributes);
      p.writeListEnd();
      p.writeFieldEnd();
      p.writeFieldStop();
      p.writeStructEnd();
    }
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

// A varint carries 7 bits per byte: 127 takes one byte, 128 takes two and 16384 takes three.
size_t VarintSize(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

std::string EncodeBinaryBatch(const Resource* resource, const std::vector<const SpanData*>& spans) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  BinaryProtocol p(buffer);
  p.writeStructBegin("Batch");
  p.writeFieldBegin("process", T_STRUCT, 1);
  WriteProcess(p, resource);
  p.writeFieldEnd();
  p.writeFieldBegin("spans", T_LIST, 2);
  p.writeListBegin(T_STRUCT, static_cast<uint32_t>(spans.size()));
  for (const SpanData* span : spans) WriteSpan(p, *span);
  p.writeListEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  return buffer->getBufferAsString();
}

// Measures the fixed part by encoding a datagram without spans. The resource is not owned and is
// read again by each Datagram call, so it must outlive the encoder and stay unchanged, or the
// measured size goes stale.
CompactBatchEncoder::CompactBatchEncoder(const Resource* resource) : resource_(resource) {
  empty_size_ = Datagram({}).size();
}

std::string CompactBatchEncoder::EncodeSpan(const SpanData& span) {
  auto buffer = std::make_shared<TMemoryBuffer>(512);
  CompactProtocol p(buffer);
  WriteSpan(p, span);
  return buffer->getBufferAsString();
}

void CompactBatchEncoder::EncodeSpans(const std::vector<const SpanData*>& spans, std::string* bytes,
                                      std::vector<size_t>* ends) {
  auto buffer = std::make_shared<TMemoryBuffer>(static_cast<uint32_t>(512 * spans.size() + 512));
  CompactProtocol p(buffer);
  ends->clear();
  ends->reserve(spans.size());
  for (const SpanData* span : spans) {
    WriteSpan(p, *span);
    // Nothing is read from the buffer meanwhile, so the readable length is the total written so
    // far. Spans of 100 and 150 bytes give ends 100 and 250; span i starts at the previous end, or
    // at 0 for the first.
    ends->push_back(buffer->available_read());
  }
  *bytes = buffer->getBufferAsString();
}

size_t CompactBatchEncoder::Overhead(size_t count) const {
  // A compact list header is one byte below 15 elements, else one byte and a varint count.
  size_t list_header = count < 15 ? 1 : 1 + VarintSize(count);
  // The empty datagram already contains a one-byte list header, which is replaced here by the real
  // one. For 14 spans the result equals empty_size_, for 15 it is one byte more, and for 200 two
  // bytes more.
  return empty_size_ - 1 + list_header;
}

std::string CompactBatchEncoder::Datagram(const std::vector<std::string_view>& spans) const {
  size_t total = 64;
  for (std::string_view span : spans) total += span.size();
  auto buffer = std::make_shared<TMemoryBuffer>(static_cast<uint32_t>(total + 1024));
  CompactProtocol p(buffer);
  p.writeMessageBegin("emitBatch", T_ONEWAY, 0);
  p.writeStructBegin("Agent_emitBatch_args");
  p.writeFieldBegin("batch", T_STRUCT, 1);
  p.writeStructBegin("Batch");
  p.writeFieldBegin("process", T_STRUCT, 1);
  WriteProcess(p, resource_);
  p.writeFieldEnd();
  p.writeFieldBegin("spans", T_LIST, 2);
  // The header counts views, so each view must hold exactly one whole span from EncodeSpan or a
  // single slice of EncodeSpans; the bytes are not checked.
  p.writeListBegin(T_STRUCT, static_cast<uint32_t>(spans.size()));
  // Each element was encoded alone; a compact struct starts its field ids afresh, so the bytes
  // are those the protocol would write here.
  for (std::string_view span : spans) {
    buffer->write(reinterpret_cast<const uint8_t*>(span.data()), static_cast<uint32_t>(span.size()));
  }
  p.writeListEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  return buffer->getBufferAsString();
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

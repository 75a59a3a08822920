/*
 * Formats span records as readable text and writes them to a stream. Export builds the block of
 * one span in a private buffer, using AttributeText for attribute values, and then inserts it into
 * the shared stream in one piece while holding the lock. The result is taken from the stream's
 * state after the flush.
 */
#include "wft/trace/stdout_exporter.h"

#include <iostream>
#include <sstream>
#include <type_traits>

namespace kova {
namespace wft {
namespace trace {
namespace {

int64_t Micros(std::chrono::system_clock::time_point t) {
  // The cast truncates towards zero, so 1999 ns after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

template <class T>
void PutScalar(std::ostream& out, const T& v) {
  // A stream prints bool as 1 or 0 by default, hence the separate branch.
  if constexpr (std::is_same_v<T, bool>) {
    out << (v ? "true" : "false");
  } else {
    out << v;
  }
}

}  // namespace

std::string AttributeText(const OwnedAttributeValue& value) {
  std::ostringstream out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
          PutScalar(out, v);
        } else {
          // Array alternatives arrive here: {1, 2} gives "[1, 2]" and an empty array gives "[]".
          out << '[';
          bool first = true;
          for (const auto& item : v) {
            if (!first) out << ", ";
            first = false;
            // vector<bool> may yield a proxy object instead of a bool; the cast restores the
            // element type so that PutScalar picks the right branch.
            PutScalar(out, static_cast<typename T::value_type>(item));
          }
          out << ']';
        }
      },
      value);
  return out.str();
}

StdoutSpanExporter::StdoutSpanExporter() : out_(std::cout) {}

// Only a reference is kept, so the stream must outlive the exporter.
StdoutSpanExporter::StdoutSpanExporter(std::ostream& out) : out_(out) {}

ExportResult StdoutSpanExporter::Export(const std::vector<std::unique_ptr<SpanData>>& spans) {
  if (shut_down_.load()) return ExportResult::kFailure;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& span : spans) {
    // A new buffer per span starts with default formatting, so flags set on the target stream do
    // not change how numbers in the block look.
    std::ostringstream block;
    block << "span " << span->name << "\n"
          << "  trace_id " << ToHex(span->context.trace_id) << " span_id " << ToHex(span->context.span_id)
          << " parent_span_id " << ToHex(span->parent_span_id) << "\n"
          << "  start " << Micros(span->start_time) << " end " << Micros(span->end_time) << " duration "
          << span->duration.count() << "\n";
    if (span->parent.IsValid()) {
      // Flags are a uint8_t, which a stream would print as a character; int() makes a sampled
      // parent show as 1.
      block << "  parent flags " << int(span->parent.flags) << " remote " << int(span->parent.remote) << "\n";
    }
    if (span->scope) {
      block << "  scope " << span->scope->name << " " << span->scope->version;
      // The service name continues the scope line, which is why the newline is written after this
      // check.
      if (span->scope->resource) block << "  service " << span->scope->resource->ServiceName();
      block << "\n";
    }
    for (const auto& [key, value] : span->attributes.entries()) {
      block << "  attribute " << key << " = " << AttributeText(value) << "\n";
    }
    for (const auto& event : span->events) {
      block << "  event " << event.name << " at " << Micros(event.time) << " [";
      bool first = true;
      for (const auto& [key, value] : event.attributes.entries()) {
        // The separator goes before each attribute but the first, so an event without attributes
        // ends in "[]".
        block << (first ? "" : ", ") << key << " = " << AttributeText(value);
        first = false;
      }
      block << "]\n";
    }
    for (const auto& link : span->links) {
      block << "  link " << ToHex(link.trace_id) << " " << ToHex(link.span_id) << " flags " << int(link.flags)
            << " remote " << int(link.remote) << "\n";
    }
    block << "end span\n";
    out_ << block.str();
  }
  // Flushing before the state is read lets an error in writing buffered text show up in this
  // call's result.
  out_.flush();
  // Stream error bits persist, so after one failed write later exports also report failure until
  // the stream's owner clears them.
  return out_ ? ExportResult::kSuccess : ExportResult::kFailure;
}

bool StdoutSpanExporter::Shutdown(std::chrono::microseconds) {
  shut_down_.store(true);
  return true;
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

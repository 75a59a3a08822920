// Exporter that writes each span as one text block to a stream (standard output by default),
// for reading by people, not programs. The block, flushed after each span:
//   span <name>
//     trace_id <32 hex digits> span_id <16 hex> parent_span_id <16 hex, zeros for a root>
//     start <µs since the epoch> end <µs> duration <ns, steady clock>
//     parent flags <parent's trace flags> remote <0|1>   (spans with a parent only)
//     scope <tracer name> <version>  service <service.name>
//     attribute <key> = <value>              (one line each, arrays as [a, b])
//     event <name> at <µs> [<key> = <value>, ...]
//     link <trace id hex> <span id hex> flags <flags> remote <0|1>
//   end span
// Threads: exports are serialised by a lock; after Shutdown they fail and write nothing.
#pragma once

#include <atomic>
#include <iosfwd>
#include <mutex>
#include <string>

#include "wft/trace/span_exporter.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

// The value as the text exporters print it: numbers in decimal, bools as true/false, strings
// as they are, arrays as "[a, b]".
std::string AttributeText(const OwnedAttributeValue& value);

class StdoutSpanExporter : public SpanExporter {
 public:
  StdoutSpanExporter();  // std::cout
  explicit StdoutSpanExporter(std::ostream& out);

  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) override;
  bool Shutdown(std::chrono::microseconds timeout) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

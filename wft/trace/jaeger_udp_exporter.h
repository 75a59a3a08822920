// Exporter to a Jaeger agent over UDP: each datagram is one compact-protocol "emitBatch" call
// (jaeger_thrift.h) of at most max_datagram bytes; spans are spread over as many datagrams as
// they need. A span that alone does not fit is dropped with the error line
// "Jaeger UDP export: span <name> dropped, <n> bytes over the datagram limit"; the other spans
// are still sent.
// Failure: the constructor throws std::system_error when the socket cannot be opened or
// connected (std::invalid_argument for a host that is not a literal IPv4 address); a failed
// send makes the export kFailure (nothing is retried).
// Threads: exports are serialised by a lock; after Shutdown they fail and send nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "wft/trace/span_exporter.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

struct JaegerUdpExporterOptions {
  std::string host = "127.0.0.1";  // literal IPv4 address of the agent
  uint16_t port = 6832;
  size_t max_datagram = 65000;     // bytes per datagram
};

class JaegerUdpExporter : public SpanExporter {
 public:
  explicit JaegerUdpExporter(const JaegerUdpExporterOptions& options);
  ~JaegerUdpExporter() override;

  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) override;
  bool Shutdown(std::chrono::microseconds timeout) override;

  // Datagrams sent and their total bytes so far.
  uint64_t datagrams_sent() const { return datagrams_.load(); }
  uint64_t bytes_sent() const { return bytes_.load(); }

 private:
  bool Send(const std::string& datagram);
  ExportResult ExportRun(const Resource* resource, const std::vector<const SpanData*>& spans);

  const JaegerUdpExporterOptions options_;
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> shut_down_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

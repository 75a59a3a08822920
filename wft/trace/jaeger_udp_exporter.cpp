/*
 * Delivers finished spans over an IPv4 UDP socket that the constructor opens and connects and the
 * destructor closes. Export cuts its input into runs of neighbouring spans with the same resource,
 * ExportRun encodes a run once and packs the encoded spans in order into datagrams, and Send
 * passes a datagram to the socket and counts it. The lock taken in Export is held through both of
 * them, so datagrams of two exports do not interleave.
 */
#include "wft/trace/jaeger_udp_exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "wft/log.h"
#include "wft/trace/jaeger_thrift.h"

namespace kova {
namespace wft {
namespace trace {

JaegerUdpExporter::JaegerUdpExporter(const JaegerUdpExporterOptions& options) : options_(options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  // The address is parsed before the socket exists, so this throw has no descriptor to release.
  if (inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("Jaeger UDP exporter: not an IPv4 address: " + options_.host);
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Jaeger UDP exporter: socket");
  // Connecting a datagram socket fixes the peer, which lets Send call send() without an address.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close() may overwrite errno, so the value is saved first. The destructor does not run when a
    // constructor throws, so the descriptor has to be closed here.
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "Jaeger UDP exporter: connect " + options_.host);
  }
}

JaegerUdpExporter::~JaegerUdpExporter() {
  if (fd_ >= 0) ::close(fd_);
}

bool JaegerUdpExporter::Send(const std::string& datagram) {
  ssize_t n;
  // A call interrupted by a signal is repeated; other errors leave the loop with n at -1, which
  // the size comparison below turns into false.
  do {
    n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(datagram.size())) return false;
  datagrams_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(datagram.size(), std::memory_order_relaxed);
  return true;
}

ExportResult JaegerUdpExporter::ExportRun(const Resource* resource, const std::vector<const SpanData*>& spans) {
  CompactBatchEncoder encoder(resource);
  std::string bytes;
  std::vector<size_t> ends;
  // ends[i] is the offset in bytes just past span i. With ends {100, 250}, span 1 starts at 100
  // and is 150 bytes long.
  CompactBatchEncoder::EncodeSpans(spans, &bytes, &ends);

  bool ok = true;
  // The views point into bytes, which must stay unchanged until the last flush.
  std::vector<std::string_view> pending;
  size_t pending_bytes = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    // A failed datagram only marks the run as failed; the remaining groups are still sent.
    if (!Send(encoder.Datagram(pending))) ok = false;
    pending.clear();
    pending_bytes = 0;
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    std::string_view span(bytes.data() + begin, ends[i] - begin);
    size_t alone = encoder.Overhead(1) + span.size();
    if (alone > options_.max_datagram) {
      KOVA_WFT_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("Jaeger UDP export: span %s dropped, %zu bytes over the datagram limit", spans[i]->name.c_str(),
               alone - options_.max_datagram);
      continue;
    }
    // The overhead is asked for one span more than is pending. With a limit of 1000, 900 bytes
    // pending, a span of 80 and an overhead of 30, the sum is 1010, so the pending group goes out
    // first.
    if (encoder.Overhead(pending.size() + 1) + pending_bytes + span.size() > options_.max_datagram) flush();
    pending.push_back(span);
    pending_bytes += span.size();
  }
  flush();
  return ok ? ExportResult::kSuccess : ExportResult::kFailure;
}

ExportResult JaegerUdpExporter::Export(const std::vector<std::unique_ptr<SpanData>>& spans) {
  if (shut_down_.load()) return ExportResult::kFailure;
  std::lock_guard<std::mutex> lock(mutex_);
  // Spans of one provider share a resource; a change of resource starts a new batch.
  ExportResult result = ExportResult::kSuccess;
  std::vector<const SpanData*> run;
  const Resource* resource = nullptr;
  for (const auto& span : spans) {
    const Resource* r = span->scope ? span->scope->resource.get() : nullptr;
    // Resources are compared by pointer, and a span without a scope counts as null. Spans with
    // resources A, A, B, A make three runs, since only neighbours are joined.
    if (!run.empty() && r != resource) {
      if (ExportRun(resource, run) != ExportResult::kSuccess) result = ExportResult::kFailure;
      run.clear();
    }
    resource = r;
    run.push_back(span.get());
  }
  // The loop exports a run when the next one begins, so the last run is left for this line.
  if (!run.empty() && ExportRun(resource, run) != ExportResult::kSuccess) result = ExportResult::kFailure;
  return result;
}

bool JaegerUdpExporter::Shutdown(std::chrono::microseconds) {
  shut_down_.store(true);
  return true;
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

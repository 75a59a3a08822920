// Exporter to a Jaeger collector over HTTP: each export POSTs the bare Batch in the binary
// protocol (jaeger_thrift.h) with "Content-Type: application/vnd.apache.thrift.binary" to
// "http://" + endpoint, through libcurl's easy interface on the exporting thread (never its
// multi interface), on a new connection each time. No proxy is used and redirects are not
// followed.
// Failure: the constructor throws std::runtime_error when libcurl cannot be set up. A status of
// 400 or more, a transport error or a time-out makes the export kFailure; nothing is retried,
// and the next export tries again.
// Threads: exports are serialised by a lock; after Shutdown they fail and send nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "wft/trace/span_exporter.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

struct JaegerHttpExporterOptions {
  std::string endpoint;                                  // "host:port/path", without a scheme
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{5000};         // per POST
};

class JaegerHttpExporter : public SpanExporter {
 public:
  explicit JaegerHttpExporter(const JaegerHttpExporterOptions& options);
  ~JaegerHttpExporter() override;

  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) override;
  bool Shutdown(std::chrono::microseconds timeout) override;

  const std::string& url() const { return url_; }

 private:
  bool Post(const std::string& body);

  const JaegerHttpExporterOptions options_;
  const std::string url_;
  std::mutex mutex_;
  void* curl_ = nullptr;           // CURL*, used under mutex_
  void* headers_ = nullptr;        // curl_slist*
  std::atomic<bool> shut_down_{false};
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

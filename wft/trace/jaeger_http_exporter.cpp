#include "wft/trace/jaeger_http_exporter.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

#include "wft/trace/jaeger_thrift.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

// The answer body is not used; reading it keeps the connection reusable.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

JaegerHttpExporter::JaegerHttpExporter(const JaegerHttpExporterOptions& options)
    : options_(options), url_("http://" + options.endpoint) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("Jaeger HTTP exporter: curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/vnd.apache.thrift.binary");
  headers = headers ? curl_slist_append(headers, "Expect:") : nullptr;  // no 100-continue round trip
  if (!headers) {
    curl_easy_cleanup(curl);
    throw std::runtime_error("Jaeger HTTP exporter: out of memory");
  }
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // A fresh connection per POST: on a reused connection that the peer closed, libcurl would
  // silently send the POST again, and exports are never retried.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_ = curl;
  headers_ = headers;
}

JaegerHttpExporter::~JaegerHttpExporter() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

bool JaegerHttpExporter::Post(const std::string& body) {
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (curl_easy_perform(curl) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status > 0 && status < 400;
}

ExportResult JaegerHttpExporter::Export(const std::vector<std::unique_ptr<SpanData>>& spans) {
  if (shut_down_.load()) return ExportResult::kFailure;
  std::lock_guard<std::mutex> lock(mutex_);
  // Spans of one provider share a resource; a change of resource starts a new POST.
  bool ok = true;
  std::vector<const SpanData*> run;
  const Resource* resource = nullptr;
  auto post = [&] {
    if (run.empty()) return;
    if (!Post(EncodeBinaryBatch(resource, run))) ok = false;
    run.clear();
  };
  for (const auto& span : spans) {
    const Resource* r = span->scope ? span->scope->resource.get() : nullptr;
    if (!run.empty() && r != resource) post();
    resource = r;
    run.push_back(span.get());
  }
  post();
  return ok ? ExportResult::kSuccess : ExportResult::kFailure;
}

bool JaegerHttpExporter::Shutdown(std::chrono::microseconds) {
  shut_down_.store(true);
  return true;
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

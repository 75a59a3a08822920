// Test helper: a metrics collector service on the project's RPC server that records every
// report with the number of the call it came on, ends the open calls with a chosen status on
// demand, and can be stopped and started again on the same endpoint. In-process over any RPC
// provider, or as the program kova_recording_collector (testing/runtime/tools), which prints
// each report as "report <call> <hex of the serialized message>".
//   RecordingCollector collector(stack.provider.get(), "unix://" + dir + "/c.sock");
//   WaitUntil([&] { return collector.report_count() >= 3; });
// Threads: any thread but the provider's user dispatcher, which runs the service; the records
// and the service have their own lifetime and outlive the collector for calls still open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/kova/metrics.pb.h"
#include "rpc/kova_rpc_provider.h"
#include "rpc/server.h"
#include "rpc/status.h"

namespace kova {
namespace testing {

struct ReceivedReport {
  int call = 0;  // 1 for the first Report call the collector saw, 2 for the next, ...
  ostrim::kova::metrics::MetricsReportMsg report;
};

class RecordingCollector {
 public:
  // Starts serving on `endpoint` at once when `start`.
  RecordingCollector(rpc::KovaRpcProvider& rpc, const std::string& endpoint, bool start = true);
  // Stop().
  ~RecordingCollector();
  RecordingCollector(const RecordingCollector&) = delete;
  RecordingCollector& operator=(const RecordingCollector&) = delete;

  // Registers the service and listens; no effect while started.
  void Start();
  // Withdraws the service, stops listening and ends every open call with UNAVAILABLE.
  void Stop();
  bool started() const { return server_ != nullptr; }

  // Ends every open call with `status` (SUCCESS: the answer and SUCCESS); returns how many.
  size_t EndCalls(const rpc::Status& status);

  std::vector<ReceivedReport> reports() const;
  size_t report_count() const;
  int calls() const;       // Report calls opened so far
  int open_calls() const;  // of those, not yet ended
  // Every report from now on is also handed to `hook` (user dispatcher).
  void set_hook(std::function<void(const ReceivedReport&)> hook);

  const std::string& endpoint() const { return endpoint_; }

 private:
  struct State;
  class Service;

  rpc::KovaRpcProvider& rpc_;
  const std::string endpoint_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace testing
}  // namespace kova

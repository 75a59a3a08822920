// Test helper: notification handlers with scripted behaviour (ack at once, sleep first, throw,
// ack with a wrong notification id, ack nothing, report failure) that record each call.
// Threads: a handler may be called from several collection threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "mev/notification.h"

namespace kova {
namespace testing {

struct HandlerScript {
  enum class Mode { kAckAll, kAckNothing, kThrow, kThrowNonStandard, kWrongId, kFail, kAckWithoutMetric };
  Mode mode = Mode::kAckAll;
  std::chrono::milliseconds sleep{0};  // before answering
  std::string failText = "failed";
  // Sets acked besides the requested ones (kAckAll): names only.
  std::vector<std::string> alsoAck;
};

// What one call received.
struct HandlerCall {
  std::vector<kova::mev::CollectMetricNotification> notifications;
  std::chrono::steady_clock::time_point at;
};

class ScriptedHandler {
 public:
  // A handler with `id` serving `sets`, each registered with its time-out.
  ScriptedHandler(const std::string& id, const std::vector<std::pair<std::string, int>>& sets, HandlerScript script);

  boost::shared_ptr<kova::mev::NotificationHandler> handler;

  std::vector<HandlerCall> Calls() const;
  size_t CallCount() const;
  int Running() const { return running_.load(); }
  int MaxRunning() const { return maxRunning_.load(); }
  // Lets sleeping calls return early.
  void Release();

 private:
  kova::mev::NotificationAckVector Run(kova::mev::NotificationVector& notifications);

  HandlerScript script_;
  mutable std::mutex mutex_;
  std::vector<HandlerCall> calls_;
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  std::atomic<bool> released_{false};
};

}  // namespace testing
}  // namespace kova

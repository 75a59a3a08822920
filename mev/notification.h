// Collect-metric notifications: what a notification handler serves and what a collect request
// names. Agent processes create them; the registry and the builders read `type` and
// `metricSetName`.
// Threads: plain data; whoever shares one must not change it meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace kova {
namespace mev {

class Notification {
 public:
  virtual ~Notification() = default;

  int32_t type = 1;        // 1: the collect-metric kind, the only kind there is
  int timeout = 0;         // time limit in seconds a registered notification gives its handler
  int64_t timestamp = 0;   // time stamp of the request it belongs to
  std::string notificationId;
};

class CollectMetricNotification : public Notification {
 public:
  std::string metricSetName;
};

}  // namespace mev
}  // namespace kova

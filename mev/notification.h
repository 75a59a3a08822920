// Collect-metric notifications: what a notification handler serves, what a collect request
// names, and what the handler answers. Agent processes create them; the registry reads `type`
// and `metricSetName`, the collection task the acks.
// Threads: plain data; whoever shares one must not change it meanwhile. A handler's function may
// be called for several requests at once and must be safe for that.
#pragma once

#include <cstdint>
#include <string>

#include <boost/container/vector.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

class Notification {
 public:
  virtual ~Notification() = default;

  int32_t type = 1;        // 1: the collect-metric kind, the only kind there is
  int timeout = 2;         // time limit in seconds a registered notification gives its handler
  int64_t timestamp = 0;   // time stamp of the request it belongs to
  std::string notificationId;
};

class CollectMetricNotification : public Notification {
 public:
  std::string metricSetName;
};

class NotificationAck {
 public:
  virtual ~NotificationAck() = default;

  int32_t type = 1;  // 1: the collect-metric kind
  std::string notificationId;  // must repeat the request's
  bool success = false;
  std::string errorMessage;  // the handler's reason when !success
};

class CollectMetricNotificationAck : public NotificationAck {
 public:
  std::string metricSetName;
  boost::shared_ptr<ostrim::kova::mev::HealthMetricMsg> metric;
};

using NotificationVector = boost::container::vector<boost::shared_ptr<Notification>>;
using NotificationAckVector = boost::container::vector<boost::shared_ptr<NotificationAck>>;

class NotificationHandler {
 public:
  // handlerFunc's result; an empty handlerFunc throws boost::bad_function_call.
  NotificationAckVector CallNotificationHandler(NotificationVector& requested) { return handlerFunc(requested); }

  std::string handlerId;  // requests are grouped by it
  boost::function<NotificationAckVector(NotificationVector&)> handlerFunc;
  NotificationVector notifications;  // the metric sets this handler serves
};

}  // namespace mev
}  // namespace kova

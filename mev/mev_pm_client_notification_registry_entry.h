// A notification handler's registration of one metric set, and the collection of a pushed
// collect request: one collection task per handler group (the handler on a thread of its own
// under a time limit), one answer per group plus one for the sets nobody serves.
// Threads: tasks run on threads of their own, at most kMaxCollectionTasks at a time per handler
// id (a task counts until its handler thread has returned too); a group over that is
// answered "handler_busy" at once. Nothing here throws to the caller.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "mev/mev_pm_client_registry_factory.h"
#include "mev/notification.h"

namespace kova {
namespace mev {

class MevPmClientConnection;

// Collection tasks allowed in flight per handler id, and for the unregistered answers.
constexpr int kMaxCollectionTasks = 32;

class MevPmClientNotificationRegistryEntry : public MevPmClientRegistryEntry {
 public:
  MevPmClientNotificationRegistryEntry(boost::shared_ptr<Notification> notification_in,
                                       boost::shared_ptr<NotificationHandler> handler_in);
  // Collect requests are dispatched by the registry, not through Notify.
  void Notify(const ostrim::kova::mev::MevServerNotifyMsg&) const override {}

  // Runs `handler` on `notifications` on a handler thread, waits up to `timeLimit` s and sends
  // the answer through `connection` (when there is one). Not counted against the cap.
  static void CollectionTask(std::string& notificationId, boost::shared_ptr<NotificationHandler> handler,
                             NotificationVector& notifications, int timeLimit,
                             boost::shared_ptr<MevPmClientConnection> connection);

  boost::shared_ptr<Notification> notification;
  boost::shared_ptr<NotificationHandler> handler;
};

// One handler group of a collect request: the handler that represents it, the notifications
// built for its requested sets and its time limit.
struct CollectGroup {
  boost::shared_ptr<NotificationHandler> handler;
  std::vector<std::string> names;  // requested sets, each once
  NotificationVector notifications;
  int timeLimit = 2;
};

// Starts the tasks of one request: the "metric_set_not_registered" answer (when `unregistered`
// is not empty) goes out before any group's answer.
void StartCollectRequest(const std::string& notificationId, const std::vector<std::string>& unregistered,
                         std::vector<CollectGroup>& groups, const boost::shared_ptr<MevPmClientConnection>& connection);

// Collection tasks now in flight in the process.
int CollectionTasksInFlight();

}  // namespace mev
}  // namespace kova

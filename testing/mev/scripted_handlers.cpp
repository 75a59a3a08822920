/*
 * Builds a notification handler whose callback acts out a fixed script and logs what it was given.
 * Each call is counted as running, recorded, put to sleep, and then throws, returns nothing or
 * builds acks according to the script's mode. The log is guarded by a mutex and the counters are
 * atomic, since calls may overlap; the script is only read after construction.
 */
#include "testing/mev/scripted_handlers.h"

#include <stdexcept>
#include <thread>

#include <boost/make_shared.hpp>

namespace kova {
namespace testing {

using kova::mev::CollectMetricNotification;
using kova::mev::CollectMetricNotificationAck;

ScriptedHandler::ScriptedHandler(const std::string& id, const std::vector<std::pair<std::string, int>>& sets,
                                 HandlerScript script)
    : script_(std::move(script)) {
  handler = boost::make_shared<kova::mev::NotificationHandler>();
  handler->handlerId = id;
  for (const auto& set : sets) {
    auto n = boost::make_shared<CollectMetricNotification>();
    n->metricSetName = set.first;
    n->timeout = set.second;
    handler->notifications.push_back(n);
  }
  // The callback holds a plain pointer to this object while the handler is shared, so this object
  // must outlive every call made through it.
  handler->handlerFunc = [this](kova::mev::NotificationVector& v) { return Run(v); };
}

std::vector<HandlerCall> ScriptedHandler::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t ScriptedHandler::CallCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

// The flag stays set, so later calls do not sleep either.
void ScriptedHandler::Release() { released_.store(true); }

kova::mev::NotificationAckVector ScriptedHandler::Run(kova::mev::NotificationVector& notifications) {
  // Counts the call for as long as it runs; the destructor lowers the count on the throwing paths
  // too.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& r, std::atomic<int>& max) : n(r) {
      int now = ++n;
      int seen = max.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now;
      // a smaller value cannot overwrite a larger one.
      while (now > seen && !max.compare_exchange_weak(seen, now)) {
      }
    }
    ~Count() { --n; }
  } count(running_, maxRunning_);
  HandlerCall call;
  call.at = std::chrono::steady_clock::now();
  for (const auto& n : notifications) {
    // Notifications of other types are left out of the record and so get no ack.
    auto* c = dynamic_cast<CollectMetricNotification*>(n.get());
    if (c) call.notifications.push_back(*c);
  }
  {
    // Recorded before the sleep and the scripted throw, so a test can see a call that is still
    // running or that fails.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  auto until = std::chrono::steady_clock::now() + script_.sleep;
  // Sleeping in 5 ms slices lets Release() cut a long sleep short.
  while (std::chrono::steady_clock::now() < until && !released_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kova::mev::NotificationAckVector acks;
  switch (script_.mode) {
    case HandlerScript::Mode::kAckNothing:
      return acks;
    case HandlerScript::Mode::kThrow:
      throw std::runtime_error("scripted failure");
    case HandlerScript::Mode::kThrowNonStandard:
      // An int is not caught by a handler for std::exception, so this exercises the caller's
      // catch-all path.
      throw 42;
    default:
      break;
  }
  std::vector<std::pair<std::string, std::string>> sets;  // name, id
  for (const auto& c : call.notifications) sets.emplace_back(c.metricSetName, c.notificationId);
  // Extra sets borrow the first notification's id, or an empty one if none came. A request for
  // "cpu" with id "7" and "disk" in alsoAck gives acks for both under "7", in each mode that gets
  // this far.
  std::string id = call.notifications.empty() ? std::string() : call.notifications.front().notificationId;
  for (const auto& name : script_.alsoAck) sets.emplace_back(name, id);
  for (const auto& set : sets) {
    auto ack = boost::make_shared<CollectMetricNotificationAck>();
    ack->metricSetName = set.first;
    ack->notificationId = script_.mode == HandlerScript::Mode::kWrongId ? "other-id" : set.second;
    ack->success = script_.mode != HandlerScript::Mode::kFail;
    ack->errorMessage = script_.mode == HandlerScript::Mode::kFail ? script_.failText : "";
    // Only this mode attaches a metric; the wrong-id, failing and metric-less modes leave it
    // unset.
    if (script_.mode == HandlerScript::Mode::kAckAll) {
      ack->metric = boost::make_shared<ostrim::kova::mev::HealthMetricMsg>();
      ack->metric->set_name("value of " + set.first);
    }
    acks.push_back(ack);
  }
  return acks;
}

}  // namespace testing
}  // namespace kova

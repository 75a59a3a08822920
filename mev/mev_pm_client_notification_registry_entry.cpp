/*
 * Answers the agent's requests to collect metrics without blocking the thread that received them.
 * StartCollectRequest starts one counted thread for the names nobody registered and one per
 * handler group; a group's thread runs Collect, which calls the handler on a further thread and
 * turns its acks, failure or silence into results. An AnswerGate holds the group answers back
 * until the unregistered answer is out. Work that gets no thread, through the per-key cap or a
 * failed thread start, is answered by the single OverflowSender thread. TaskSlot keeps the counts
 * behind the cap.
 */
#include "mev/mev_pm_client_notification_registry_entry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <map>
#include <set>
#include <utility>

#include <boost/chrono.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/future.hpp>
#include <boost/thread/thread.hpp>

#include "mev/log.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_connection.h"

namespace kova {
namespace mev {
namespace {

using ostrim::kova::mev::MevCollectedMetricMsg;
using ostrim::kova::mev::MevLocalizableMsg;
using ostrim::kova::mev::MevMetricCollectResultMsg;
using AnswerPtr = boost::shared_ptr<MevCollectedMetricMsg>;

const char kTooMany[] = "too many collect requests in progress";
// The unregistered answer waits out at most one acknowledged send; handler answers wait for it
// no longer than that.
constexpr std::chrono::seconds kGateWait(12);

const char kBusyCode[] = "handler_busy";

// The total over all keys. It changes under g_perHandlerMutex but is atomic, so
// CollectionTasksInFlight can read it without the lock.
std::atomic<int> g_inFlight{0};

// Tasks in flight per handler ("h" + its id; "u" for the unregistered answers): one handler
// that hangs refuses its own requests only. Keys leave the map at zero.
std::mutex g_perHandlerMutex;
std::map<std::string, int> g_perHandler;

// One counted collection task; released when the last thread holding it has returned.
class TaskSlot {
 public:
  ~TaskSlot() {
    std::lock_guard<std::mutex> lock(g_perHandlerMutex);
    auto it = g_perHandler.find(key_);
    if (it != g_perHandler.end() && --it->second == 0) g_perHandler.erase(it);
    g_inFlight.fetch_sub(1);
  }
  // Returns an empty pointer when the key is at its cap. With a cap of N, the Nth caller finds n
  // at N - 1 and gets a slot, while the next finds N and is refused until a slot is destroyed.
  static boost::shared_ptr<TaskSlot> TryAcquire(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(g_perHandlerMutex);
      int& n = g_perHandler[key];
      if (n >= kMaxCollectionTasks) return boost::shared_ptr<TaskSlot>();
      ++n;
      g_inFlight.fetch_add(1);
    }
    // Uses new because the constructor is private and make_shared could not reach it. From here on
    // the destructor gives back the count taken above.
    return boost::shared_ptr<TaskSlot>(new TaskSlot(key));
  }

 private:
  explicit TaskSlot(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Holds back the handlers' answers of one request until its unregistered answer is out.
class AnswerGate {
 public:
  // One-way: nothing closes the gate again, so a Wait that comes after Open returns at once.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is ignored on purpose: after kGateWait the caller goes on and sends anyway, so
    // the order of answers is kept only within that limit. The predicate covers spurious wakeups
    // and an Open that came first.
    cv_.wait_for(lock, kGateWait, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};
using GatePtr = boost::shared_ptr<AnswerGate>;

// Opens its gate whatever way the task leaves.
struct GateOpener {
  GatePtr gate;
  ~GateOpener() {
    if (gate) gate->Open();
  }
};

AnswerPtr NewAnswer(const std::string& id) {
  auto answer = boost::make_shared<MevCollectedMetricMsg>();
  answer->set_notification_id(id);
  answer->set_version(1);
  return answer;
}

void AddError(MevCollectedMetricMsg* answer, const std::string& name, const std::string& code,
              const std::string& text) {
  MevMetricCollectResultMsg* result = answer->add_results();
  result->set_metric_set_name(name);
  BuildErrorMsg(result, MevLocalizableMsg::HM_ERROR_METRIC, code, text);
}

// Every set the handler serves gets `code` and `text`.
void AddAllServed(MevCollectedMetricMsg* answer, const NotificationHandler& handler, const std::string& code,
                  const std::string& text) {
  // Covers everything the handler serves, not just what was asked for: if it serves a and b and
  // fails on a request for a, both get an error. Null entries, other types and entries that fail
  // the cast are skipped.
  for (const auto& notification : handler.notifications) {
    if (!notification || notification->type != 1) continue;
    auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
    if (collect) AddError(answer, collect->metricSetName, code, text);
  }
}

// Separate from AddAllServed because the text differs per set: for a set named cpu it reads "did
// not receive response for metric set cpu".
void AddAllServedNoResponse(MevCollectedMetricMsg* answer, const NotificationHandler& handler,
                            const std::string& code) {
  for (const auto& notification : handler.notifications) {
    if (!notification || notification->type != 1) continue;
    auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
    if (collect) {
      AddError(answer, collect->metricSetName, code, "did not receive response for metric set " + collect->metricSetName);
    }
  }
}

void Send(const boost::shared_ptr<MevPmClientConnection>& connection, const AnswerPtr& answer) {
  // Without a connection the answer is dropped. The send result is ignored too, so an answer is
  // tried once and not repeated.
  if (connection) connection->SendCollectedMetric(answer);
}

// Sends, one after the other, the answers of groups that got no task of their own, so the
// receiver never waits for their acknowledgements. One thread for the process, started on
// first use.
class OverflowSender {
 public:
  static OverflowSender& Get() {
    // Never deleted, because the detached thread loops in Run on its members for as long as the
    // process lives.
    static OverflowSender* sender = new OverflowSender();  // lives until the process ends
    return *sender;
  }

  // Either argument gate may be null: `waitFor` is awaited before the send, `opens` is opened
  // after it. When the answer is dropped, `opens` is opened at once, since otherwise the group
  // answers behind it would sit out the whole kGateWait.
  void Queue(boost::shared_ptr<MevPmClientConnection> connection, AnswerPtr answer, GatePtr waitFor,
             GatePtr opens) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      try {
        // The new thread first blocks on mutex_, which is held here, until the item is queued. If
        // the thread cannot start, started_ stays false and the next call tries again.
        boost::thread(&OverflowSender::Run, this).detach();
        started_ = true;
      } catch (const std::exception& e) {
        KOVA_MEV_LOG(log_level::kError)
            .put("MevPmClientNotificationRegistryEntry: collect answer dropped: %s", e.what());
        if (opens) opens->Open();
        return;
      }
    }
    // Bounds memory while sends are slow: with 4096 answers waiting, the next is dropped. The one
    // being sent has already been popped and does not count.
    if (queue_.size() >= kMaxQueued) {
      KOVA_MEV_LOG(log_level::kError)
          .put("MevPmClientNotificationRegistryEntry: collect answer dropped: %zu answers queued", queue_.size());
      if (opens) opens->Open();
      return;
    }
    // The order matters. StartCollectRequest queues a request's unregistered answer before its
    // groups, so this single thread has opened that gate before it reaches an item waiting for it;
    // the other way round it would block itself until the timeout.
    queue_.push_back(Item{std::move(connection), std::move(answer), std::move(waitFor), std::move(opens)});
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxQueued = 4096;
  struct Item {
    boost::shared_ptr<MevPmClientConnection> connection;
    AnswerPtr answer;
    GatePtr waitFor;
    GatePtr opens;
  };

  void Run() {
    for (;;) {
      Item item;
      {
        // The lock covers only taking the item, so Queue is not held up by the gate wait or the
        // send below.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // Lives for one pass of the loop, so the gate opens after this item's send and before the
      // next item is taken.
      GateOpener opener{item.opens};
      if (item.waitFor) item.waitFor->Wait();
      Send(item.connection, item.answer);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool started_ = false;
};

// The answer of a group that cannot have a task: its requested sets with "handler_busy" when its
// handler has too many tasks in flight, else "handler_error".
AnswerPtr RefusedAnswer(const std::string& id, const std::vector<std::string>& names, const std::string& why) {
  AnswerPtr answer = NewAnswer(id);
  for (const std::string& name : names) {
    // Compares the text with what StartCounted stored in `why`, so both must go on using kTooMany;
    // any other reason is the message of a failed thread start.
    if (why == kTooMany) {
      AddError(answer.get(), name, kBusyCode, why);
    } else {
      AddError(answer.get(), name, "handler_error", "vertical return error - " + why);
    }
  }
  return answer;
}

void SendUnregistered(std::string id, std::vector<std::string> names,
                      boost::shared_ptr<MevPmClientConnection> connection, GatePtr gate,
                      boost::shared_ptr<TaskSlot> slot) {
  (void)slot;  // counted until the answer is out
  // Opens the gate on return, that is after Send has come back, and also if building or sending
  // throws, so the groups do not have to wait for the timeout.
  GateOpener opener{gate};
  AnswerPtr answer = NewAnswer(id);
  for (const std::string& name : names) {
    AddError(answer.get(), name, "metric_set_not_registered", "metric_set " + name + " is not registered");
  }
  Send(connection, answer);
}

// The answer of one group, built from what the handler returned (or did not).
AnswerPtr Collect(const std::string& id, const boost::shared_ptr<NotificationHandler>& handler,
                  const NotificationVector& notifications, int timeLimit, const boost::shared_ptr<TaskSlot>& slot) {
  AnswerPtr answer = NewAnswer(id);
  // A copy on the heap, shared with the handler's thread, because that thread may outlive this
  // call and the caller's vector after a timeout.
  auto notes = boost::make_shared<NotificationVector>(notifications);
  // The packaged_task stores the handler's return value or exception in the future, so a throwing
  // handler ends up in the catch blocks below and not in its detached thread.
  auto task = boost::make_shared<boost::packaged_task<NotificationAckVector>>(
      [handler, notes] { return handler->CallNotificationHandler(*notes); });
  boost::unique_future<NotificationAckVector> future = task->get_future();
  try {
    // The thread holds the slot as well, so a handler still running after its timeout keeps
    // counting against its cap. A timeout ends only the wait, not the handler.
    boost::thread([task, slot] { (*task)(); }).detach();
  } catch (const std::exception& e) {
    AddAllServed(answer.get(), *handler, "handler_error", std::string("vertical return error - ") + e.what());
    return answer;
  }
  bool ready;
  // A limit of zero or less means no waiting: unless the handler has already finished at this
  // moment, the answer is handler_timeout.
  if (timeLimit <= 0) {
    ready = future.is_ready();
  } else {
    ready = future.wait_for(boost::chrono::seconds(timeLimit)) == boost::future_status::ready;
  }
  if (!ready) {
    AddAllServedNoResponse(answer.get(), *handler, "handler_timeout");
    return answer;
  }
  NotificationAckVector acks;
  try {
    acks = future.get();
  } catch (const std::exception& e) {
    AddAllServed(answer.get(), *handler, "handler_error", std::string("vertical return error - ") + e.what());
    return answer;
  } catch (...) {
    AddAllServed(answer.get(), *handler, "handler_error", "vertical return error - unknown exception");
    return answer;
  }
  if (acks.empty()) {
    AddAllServedNoResponse(answer.get(), *handler, "handler_no_ack");
    return answer;
  }
  std::set<std::string> answered;
  // If a handler serves a, b and c and acks a with a metric and b as failed, the answer carries
  // a's metric, b's handler_error and, from the loop further down, handler_no_ack for c. Two acks
  // for one set give two results.
  for (const auto& ack : acks) {
    if (!ack || ack->type != 1) continue;
    auto* collect = dynamic_cast<CollectMetricNotificationAck*>(ack.get());
    if (!collect) continue;
    // Recorded before the ack is judged, so a set with a mismatched id or a failure gets its error
    // here and not a handler_no_ack as well.
    answered.insert(collect->metricSetName);
    MevMetricCollectResultMsg* result = answer->add_results();
    result->set_metric_set_name(collect->metricSetName);
    // Checked first: an ack for another request must not have its metric, or its own error,
    // reported under this id.
    if (collect->notificationId != id) {
      BuildErrorMsg(result, MevLocalizableMsg::HM_ERROR_METRIC, "handler_error",
                    "Response notificationId " + collect->notificationId + " mismatch with request notificationId " +
                        id);
    } else if (!collect->success) {
      BuildErrorMsg(result, MevLocalizableMsg::HM_ERROR_METRIC, "handler_error",
                    "vertical return error - " + collect->errorMessage);
    } else if (collect->metric) {
      result->mutable_metric()->CopyFrom(*collect->metric);
    } else {
      result->mutable_metric();  // answered, with nothing collected
    }
  }
  // Also covers a list whose acks were all skipped above: it was not empty, yet every served set
  // still gets handler_no_ack.
  for (const auto& notification : handler->notifications) {
    if (!notification || notification->type != 1) continue;
    auto* served = dynamic_cast<CollectMetricNotification*>(notification.get());
    if (!served || answered.count(served->metricSetName) != 0) continue;
    AddError(answer.get(), served->metricSetName, "handler_no_ack",
             "did not receive response for metric set " + served->metricSetName);
  }
  return answer;
}

void RunGroup(std::string id, boost::shared_ptr<NotificationHandler> handler, NotificationVector notifications,
              int timeLimit, boost::shared_ptr<MevPmClientConnection> connection, GatePtr gate,
              boost::shared_ptr<TaskSlot> slot) {
  AnswerPtr answer = Collect(id, handler, notifications, timeLimit, slot);
  slot.reset();  // the handler thread keeps the task counted while it runs on
  // Waits only after collecting, so the handler runs alongside the unregistered send and loses no
  // time to it. The gate is null when the request had no unregistered names.
  if (gate) gate->Wait();
  Send(connection, answer);
}

// Starts `body` on a counted thread of its own; false (and nothing started) when over the cap
// or when no thread can be had (`why` then says which).
template <typename Body>
bool StartCounted(const std::string& key, Body body, std::string* why) {
  // Taken before the thread starts, so a burst of requests cannot pass the cap while threads are
  // still coming up. If the start fails, leaving this function releases the slot.
  boost::shared_ptr<TaskSlot> slot = TaskSlot::TryAcquire(key);
  if (!slot) {
    *why = kTooMany;
    return false;
  }
  try {
    boost::thread([body, slot]() mutable { body(slot); }).detach();
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  return true;
}

}  // namespace

// The base is initialised before the members, so GetMevMetricSetName reads notification_in before
// it is moved from.
MevPmClientNotificationRegistryEntry::MevPmClientNotificationRegistryEntry(
    boost::shared_ptr<Notification> notification_in, boost::shared_ptr<NotificationHandler> handler_in)
    : MevPmClientRegistryEntry(GetMevMetricSetName(CollectMetric, notification_in), CollectMetric, 1),
      notification(std::move(notification_in)),
      handler(std::move(handler_in)) {}

// Blocks the caller until the handler returns or timeLimit seconds pass, then sends from this same
// thread. It uses no gate, and its empty slot means the work is not counted. A null handler gets
// no answer at all.
void MevPmClientNotificationRegistryEntry::CollectionTask(std::string& notificationId,
                                                          boost::shared_ptr<NotificationHandler> handler,
                                                          NotificationVector& notifications, int timeLimit,
                                                          boost::shared_ptr<MevPmClientConnection> connection) {
  if (!handler) return;
  Send(connection, Collect(notificationId, handler, notifications, timeLimit, boost::shared_ptr<TaskSlot>()));
}

// Returns once each part has a thread or is queued, without waiting for handlers or
// acknowledgements. Each group must have a non-null handler, since its id is read for the key.
void StartCollectRequest(const std::string& notificationId, const std::vector<std::string>& unregistered,
                         std::vector<CollectGroup>& groups, const boost::shared_ptr<MevPmClientConnection>& connection) {
  GatePtr gate;
  if (!unregistered.empty()) {
    gate = boost::make_shared<AnswerGate>();
    std::string why;
    // The closures hold copies, because the threads run on after this function returns and its
    // reference arguments may be gone.
    std::string id = notificationId;
    std::vector<std::string> names = unregistered;
    auto conn = connection;
    GatePtr opens = gate;
    bool started = StartCounted(
        "u", [id, names, conn, opens](boost::shared_ptr<TaskSlot> slot) { SendUnregistered(id, names, conn, opens, slot); },
        &why);
    // The refused answer takes over the duty of opening the gate, so the groups still follow it.
    if (!started) OverflowSender::Get().Queue(connection, RefusedAnswer(notificationId, unregistered, why), GatePtr(), gate);
  }
  for (CollectGroup& group : groups) {
    std::string why;
    std::string id = notificationId;
    auto handler = group.handler;
    auto notifications = group.notifications;
    int limit = group.timeLimit;
    auto conn = connection;
    GatePtr waitFor = gate;
    bool started = StartCounted(
        "h" + handler->handlerId, [id, handler, notifications, limit, conn, waitFor](boost::shared_ptr<TaskSlot> slot) {
          RunGroup(id, handler, notifications, limit, conn, waitFor, slot);
        },
        &why);
    // Queued with the gate to wait for and none to open, so even a refusal comes after the
    // unregistered answer.
    if (!started) OverflowSender::Get().Queue(connection, RefusedAnswer(notificationId, group.names, why), gate, GatePtr());
  }
}

// A snapshot that may be out of date on return. It includes unregistered answers still being sent
// and handlers running past their time limit, but not answers waiting in OverflowSender.
int CollectionTasksInFlight() { return g_inFlight.load(); }

}  // namespace mev
}  // namespace kova

/*
 * Turns enqueued channels into run tasks on the dispatcher. The push that finds the queue idle
 * calls Schedule, which posts a task or, under a DeferPosts on that thread, notes the scheduler
 * for a later Flush. The task reaches the scheduler through a shared ticket, then Run pops
 * channels, gives each live one a batch and requeues those with work left. Run ends by reading the
 * queue size, which either re-arms the idle flag or leads to another post, so queued channels are
 * not left without a task.
 */
#include "rpc/rpc_channel_scheduler.h"

#include <chrono>
#include <exception>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {
// The outermost DeferPosts of this thread, while one lives.
thread_local RpcChannelScheduler::DeferPosts* t_deferred_posts = nullptr;
constexpr long kLatencyWarningMs = 2000;
}  // namespace

// At most one run task is posted at a time, so the ticket's post time belongs to that task:
// it is written before the post and read when the task runs.
struct RpcChannelScheduler::RunTicket {
  explicit RunTicket(const std::string& scheduler_name) : name(scheduler_name) {}
  // A copy, so a task that outlives the scheduler can still log its name.
  const std::string name;
  boost::weak_ptr<RpcChannelScheduler> scheduler;  // bound before the first post
  kova::Stopwatch posted;
};

// Small enough for the dispatcher's callback to hold without an allocation of its own.
struct RpcChannelScheduler::RunTask {
  void operator()() const { Run_(*ticket); }
  boost::shared_ptr<RunTicket> ticket;
};

// The ticket starts unbound because shared_from_this needs an owning shared_ptr, which does not
// exist during construction. It copies name_, so name_ must stay declared before ticket_.
RpcChannelScheduler::RpcChannelScheduler(uint32_t id, kova::Dispatcher& dispatcher)
    : dispatcher_(dispatcher),
      name_("RpcChannelScheduler[" + std::to_string(id) + "]"),
      queue_({{{RPC_CHANNEL_PRIORITY_HIGH, 5, nullptr},
               {RPC_CHANNEL_PRIORITY_NORMAL, 2, nullptr},
               {RPC_CHANNEL_PRIORITY_LOW, 1, nullptr}}}),
      ticket_(boost::make_shared<RunTicket>(name_)) {}

RpcChannelScheduler::~RpcChannelScheduler() = default;

// Both the queue key and the batch size go through this mapping, so an out-of-range priority gets
// the normal queue and the normal batch together.
RpcChannelPriority RpcChannelScheduler::ServedPriority(RpcChannelPriority priority) {
  switch (priority) {
    case RPC_CHANNEL_PRIORITY_LOW:
    case RPC_CHANNEL_PRIORITY_NORMAL:
    case RPC_CHANNEL_PRIORITY_HIGH:
      return priority;
  }
  // No queue has such a key; served as normal so the channel is not lost.
  return RPC_CHANNEL_PRIORITY_NORMAL;
}

// With enough work at every priority, one cycle of 5, 2 and 1 turns runs up to 5*10 + 2*5 + 1*1 =
// 61 operations.
std::size_t RpcChannelScheduler::BatchSize(RpcChannelPriority priority) {
  switch (ServedPriority(priority)) {
    case RPC_CHANNEL_PRIORITY_LOW:
      return 1;
    case RPC_CHANNEL_PRIORITY_HIGH:
      return 10;
    case RPC_CHANNEL_PRIORITY_NORMAL:
      break;
  }
  return 5;
}

void RpcChannelScheduler::Enqueue(const boost::shared_ptr<RpcChannel>& channel) {
  const RpcChannelPriority priority = channel->Priority();
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Enqueue %s %s", name_.c_str(), channel->Name().c_str(), RpcChannelPriorityToCStr(priority));
  if (dropping_.load()) {
    DropWork(*channel);
    return;
  }
  bool was_idle = false;
  queue_.push(boost::weak_ptr<RpcChannel>(channel), ServedPriority(priority), &was_idle);
  // When the queue was not idle, a run task is already posted, deferred or running, and it will
  // find this entry.
  if (was_idle) Schedule();
}

void RpcChannelScheduler::DropQueuedWork() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Dropping the queued work of every channel", name_.c_str());
  // Set before draining, so an Enqueue that sees it drops the work directly instead of feeding the
  // loop below.
  dropping_.store(true);
  for (;;) {
    boost::weak_ptr<RpcChannel> entry;
    if (queue_.pop(&entry) == kova::sched::kSrrPopNothing) break;
    if (boost::shared_ptr<RpcChannel> channel = entry.lock()) DropWork(*channel);
  }
}

void RpcChannelScheduler::DropWork(RpcChannel& channel) {
  // A channel that does not implement ChannelControl gives null here and is left as it is.
  if (auto* control = dynamic_cast<detail::ChannelControl*>(&channel)) control->DropQueuedWork();
}

RpcChannelScheduler::DeferPosts::DeferPosts() {
  if (t_deferred_posts == nullptr) {
    t_deferred_posts = this;
    outermost_ = true;
  }
}

RpcChannelScheduler::DeferPosts::~DeferPosts() {
  // An inner instance never registered itself, so it must neither post nor clear the thread's
  // pointer.
  if (!outermost_) return;
  Flush();
  t_deferred_posts = nullptr;
}

void RpcChannelScheduler::DeferPosts::Flush() {
  // Taken from the thread, not from an instance: a call made under an inner DeferPosts flushes the
  // outermost one's list.
  DeferPosts* deferred = t_deferred_posts;
  if (deferred == nullptr || deferred->pending_.empty()) return;
  // Posted for real: Schedule defers nothing meanwhile.
  t_deferred_posts = nullptr;
  for (const boost::shared_ptr<RpcChannelScheduler>& scheduler : deferred->pending_) scheduler->Schedule();
  // Emptied before deferring resumes, so the next Flush does not post these schedulers again.
  deferred->pending_.clear();
  t_deferred_posts = deferred;
}

void RpcChannelScheduler::Schedule() {
  if (DeferPosts* deferred = t_deferred_posts) {
    for (const boost::shared_ptr<RpcChannelScheduler>& pending : deferred->pending_) {
      // A second entry would post two run tasks, which would break the ticket's rule of one at a
      // time.
      if (pending.get() == this) return;
    }
    // The shared pointer keeps the scheduler alive until its held-back post is made.
    deferred->pending_.push_back(shared_from_this());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Schedule - posting run task", name_.c_str());
  // Bound once and before the first post, so no task reads the pointer while it is written. It is
  // weak because the scheduler owns the ticket, and a shared one would form a cycle.
  std::call_once(ticket_bound_, [this] { ticket_->scheduler = shared_from_this(); });
  ticket_->posted = kova::Stopwatch::StartNew();
  dispatcher_.Post(RunTask{ticket_});
}

void RpcChannelScheduler::Run_(const RunTicket& ticket) {
  const std::string& name = ticket.name;
  // Read before Run, since a later Schedule overwrites the post time. The cast truncates: 2000.9
  // ms counts as 2000 and does not warn, 2001 does.
  const long waited_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(ticket.posted.Elapsed()).count());
  if (waited_ms > kLatencyWarningMs) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Latency observed in user thread. Processing time %ld milliseconds", name.c_str(), waited_ms);
  }
  // Holding this pointer keeps the scheduler alive for the whole run, even if its last outside
  // owner lets go meanwhile.
  boost::shared_ptr<RpcChannelScheduler> self = ticket.scheduler.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Skip running - already released", name.c_str());
    return;
  }
  self->Run();
}

void RpcChannelScheduler::Run() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Running", name_.c_str());
  const kova::Stopwatch watch = kova::Stopwatch::StartNew();
  std::size_t processed = 0;
  std::size_t skipped = 0;
  int cycles_left = kCyclesPerRun;
  for (;;) {
    boost::weak_ptr<RpcChannel> entry;
    const kova::sched::SrrPopResult popped = queue_.pop(&entry);
    if (popped == kova::sched::kSrrPopNothing) break;
    boost::shared_ptr<RpcChannel> channel = entry.lock();
    if (!channel) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Run - skipping already destroyed channel", name_.c_str());
      ++skipped;
    } else {
      // Assigned only when Process returns, so a throw leaves it true.
      bool more = true;
      try {
        more = Process(*channel);
      } catch (const std::exception& e) {
        // Its operations may remain: keep it queued rather than lose it.
        KOVA_RPC_LOG(log_level::kError)
            .tag("errorCode:RPC500")
            .put("%s Exception in queued operation: %s", channel->Name().c_str(), e.what());
      } catch (...) {
        KOVA_RPC_LOG(log_level::kError)
            .tag("errorCode:RPC500")
            .put("%s Exception in queued operation: %s", channel->Name().c_str(), "unknown");
      }
      if (more) {
        // Asked again after the turn, so the channel is requeued by its current priority.
        const RpcChannelPriority priority = channel->Priority();
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s Re-enqueueing %s %s", name_.c_str(), channel->Name().c_str(), RpcChannelPriorityToCStr(priority));
        // Goes to the back of its queue, behind waiting channels of the same priority. The idle
        // result is not needed, as the size check after the loop covers this push.
        queue_.push(entry, ServedPriority(priority), nullptr);
      }
      ++processed;
    }
    // Checked after the turn, so the entry popped with the new round is served, not lost, when the
    // limit ends the run.
    if (popped == kova::sched::kSrrPopNewRound && --cycles_left == 0) break;
  }
  // An entry pushed after the last pop but before this call is counted here, and its Enqueue
  // posted nothing, so the Schedule below must follow from this same reading.
  const uint64_t pending = queue_.size();  // finding 0 sets the idle flag
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Done (processed %zu in %li ms, %zu skipped, %zu pending)", name_.c_str(), processed,
           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(watch.Elapsed()).count()), skipped,
           static_cast<std::size_t>(pending));
  if (pending != 0) Schedule();
}

bool RpcChannelScheduler::Process(RpcChannel& channel) {
  const std::size_t batch = BatchSize(channel.Priority());
  KOVA_RPC_LOG(log_level::kDebug).put("%s Processing %s (batch size %zu)", name_.c_str(), channel.Name().c_str(), batch);
  return channel.Process(batch);
}

}  // namespace rpc
}  // namespace kova

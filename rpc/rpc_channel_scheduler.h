// kova::rpc::RpcChannelScheduler: runs the queued operations of every channel of one RPC
// provider on the user dispatcher. Channels wait in three FIFO queues by priority, served by a
// weighted round robin (5/2/1 turns per cycle for high/normal/low, 10/5/1 operations per turn);
// at most one run task is posted at a time and each serves at most 10 cycles before re-posting
// itself. Channels are held by weak reference: a destroyed queued channel is skipped.
// Threads: Enqueue from any thread; run tasks on the user dispatcher. Failures: none reported;
// an exception of a channel's turn is logged and the run goes on.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/container/small_vector.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/stopwatch.h"
#include "rpc/channel_scheduler.h"
#include "rpc/srr_queue.h"

namespace kova {
namespace rpc {

class RpcChannelScheduler : public ChannelScheduler, public boost::enable_shared_from_this<RpcChannelScheduler> {
 public:
  static constexpr int kCyclesPerRun = 10;

  // Log lines are prefixed "RpcChannelScheduler[<id>]". `dispatcher` must outlive the run
  // tasks posted to it.
  RpcChannelScheduler(uint32_t id, kova::Dispatcher& dispatcher);
  ~RpcChannelScheduler() override;
  RpcChannelScheduler(const RpcChannelScheduler&) = delete;
  RpcChannelScheduler& operator=(const RpcChannelScheduler&) = delete;

  // Queues the channel for a turn; posts a run task when the scheduler was idle. A priority
  // outside low..high is served as normal.
  void Enqueue(const boost::shared_ptr<RpcChannel>& channel) override;

  // For an owner whose dispatcher has stopped for good and will be destroyed without running
  // what was posted to it: every waiting channel drops its queued work unrun (a channel's queued
  // close holds the channel, so otherwise it and its connection would never be released; its
  // calls still open hear their end), and so does every channel enqueued later.
  void DropQueuedWork();

  // Operations per turn by priority (an out-of-range priority takes the normal batch).
  static std::size_t BatchSize(RpcChannelPriority priority);
  // The priority the scheduler serves a channel at: out-of-range values become normal.
  static RpcChannelPriority ServedPriority(RpcChannelPriority priority);

  const std::string& Name() const { return name_; }

  // While one lives on a thread, the run tasks that thread's enqueues would post wait until it
  // goes, and each scheduler's is posted once then: a connection's read loop hands a whole
  // read's messages to the user dispatcher with one wake-up. An inner one leaves the posts to
  // the outermost.
  class DeferPosts {
   public:
    DeferPosts();
    ~DeferPosts();
    DeferPosts(const DeferPosts&) = delete;
    DeferPosts& operator=(const DeferPosts&) = delete;

    // Posts what this thread's DeferPosts holds back so far, and goes on deferring: for a
    // thread about to wait, which must not keep the user dispatcher waiting with it.
    static void Flush();

   private:
    friend class RpcChannelScheduler;
    bool outermost_ = false;
    boost::container::small_vector<boost::shared_ptr<RpcChannelScheduler>, 2> pending_;
  };

 private:
  using ChannelQueue = kova::sched::SrrQueue<boost::weak_ptr<RpcChannel>, 3>;
  struct RunTicket;
  struct RunTask;

  void Schedule();
  static void Run_(const RunTicket& ticket);
  void Run();
  // One turn; true when the channel has operations left.
  bool Process(RpcChannel& channel);

  static void DropWork(RpcChannel& channel);

  kova::Dispatcher& dispatcher_;
  const std::string name_;
  ChannelQueue queue_;
  std::atomic<bool> dropping_{false};
  // What a posted run task carries, shared by every post so that posting copies one pointer.
  const boost::shared_ptr<RunTicket> ticket_;
  std::once_flag ticket_bound_;
};

}  // namespace rpc
}  // namespace kova

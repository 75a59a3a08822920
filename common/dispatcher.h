// Executors that every asynchronous component runs on. A component is handed a Dispatcher& and
// gives it callbacks to run later (Post) or at once when already on it (Dispatch). AsioDispatcher
// runs an io_context on the caller's thread or a thread pool; ManualDispatcher runs its queue only
// when told to; NoopDispatcher drops everything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "common/queue/mpsc_queue.h"

namespace kova {

// Callbacks must not be empty (running one throws boost::bad_function_call on the thread that
// runs it) and must not let exceptions escape: no dispatcher catches them.
class Dispatcher {
 public:
  // Process-wide instance counter: each dispatcher takes the current value as its number, then
  // increments it. Dispatchers are constructed from one thread at a time.
  static uint32_t ID;

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  virtual ~Dispatcher();

  // Queues the callback; it never runs inside the call. Safe from any thread.
  void Post(const boost::function<void()>& callback) { PostImpl(callback); }
  // Runs the callback before returning when the calling thread is running this dispatcher,
  // else queues it as Post does. Safe from any thread.
  void Dispatch(const boost::function<void()>& callback) { DispatchImpl(callback); }
  // Runs the dispatcher (an AsioDispatcher: as Run(1)).
  void Run() { RunImpl(); }
  // Stops the dispatcher: force drops out at once, else the queued work drains first.
  void Stop(bool force) { StopImpl(force); }

  // This dispatcher's instance number.
  uint32_t id() const { return id_; }

 protected:
  Dispatcher();

  virtual void PostImpl(const boost::function<void()>& callback) = 0;
  virtual void DispatchImpl(const boost::function<void()>& callback) = 0;
  virtual void RunImpl() = 0;
  virtual void StopImpl(bool force) = 0;

 private:
  const uint32_t id_;
};

// A dispatcher over a boost::asio::io_context, its own or a caller's, run by the caller's thread
// (Run(1)) or by a group of threads it starts and owns. Runs add up; every run restarts the loop
// and installs a fresh work guard, so a stopped dispatcher can be run again. Run, RunAsync, Stop,
// StopAndWait and destruction come from the owner, not concurrently (a Stop from another thread
// while Run blocks is fine); never destroy it or call Run(n != 1) on one of its own threads.
// On its own loop run by at most one thread, posted callbacks wait in a queue of the dispatcher
// that one loop handler at a time works off: a burst posted while the loop is busy wakes it
// once. Callbacks still run in the order each thread posted them, between the loop's other
// handlers (which are not ordered against them: a callback may run before a handler given to
// io_service() ahead of it); with more threads every callback goes to the loop on its own, so
// they spread.
class AsioDispatcher : public Dispatcher {
 public:
  // Creates and owns a new event loop.
  AsioDispatcher();
  // Runs the caller's loop without owning it.
  explicit AsioDispatcher(boost::asio::io_context& io);
  // A non-null loop as the reference form; null creates and owns a new loop.
  explicit AsioDispatcher(boost::asio::io_context* io);
  // Stops (forced when the loop is owned; a caller's loop is only released, so this waits for
  // its remaining work), joins every thread, then frees the loop and its unrun callbacks.
  ~AsioDispatcher() override;

  using Dispatcher::Run;
  // threads 1: runs the loop on the calling thread until it stops. Otherwise starts that many
  // threads and waits for every thread of the group (earlier RunAsync ones too); Run(0) only
  // waits. Thread creation failure throws boost::thread_resource_error.
  void Run(size_t threads);
  // Starts that many threads running the loop and returns at once.
  void RunAsync(size_t threads);
  // Stop(force), then waits until every thread of the group has ended. Called on one of those
  // threads it throws std::runtime_error (after the stop) and joins nothing.
  void StopAndWait(bool force);

  // The loop in use, for components that need the loop itself (timers, sockets, resolvers).
  boost::asio::io_context& io_service() { return *io_; }

 protected:
  void PostImpl(const boost::function<void()>& callback) override;
  void DispatchImpl(const boost::function<void()>& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;

 private:
  void RunImpl(size_t threads, bool blocking);
  // Runs the loop on the calling thread, counted among the loop's threads meanwhile.
  void RunLoop();
  bool Coalescing() const;
  // Posts a RunQueued handler unless one waits on the loop already (callbacks posted now join
  // it); a running one does not count, so a callback posted meanwhile keeps its place among
  // the loop's other handlers.
  void ScheduleRunQueued();
  // The loop handler: runs the callbacks queued before it began.
  void RunQueued();
  // Joins every thread of the group. Joining one thread object from two threads at once is a
  // race inside boost::thread, and a blocking Run may join while StopAndWait does: joiners take
  // turns, and the later one finds the threads already joined.
  void JoinAll();

  std::mutex join_mutex_;
  boost::thread_group threads_;
  boost::scoped_ptr<boost::asio::io_context> owned_io_;
  boost::asio::io_context* io_;
  boost::scoped_ptr<boost::asio::io_context::work> work_;
  // Threads started or lent to run the loop that have not returned from it.
  std::atomic<int> loop_threads_{0};
  // Coalesced callbacks; whether a RunQueued handler waits on the loop or runs (kIdle,
  // kWaiting, kRunning); and which one takes callbacks out (one at a time).
  kova::queue::MpscQueue<boost::function<void()>> queued_;
  std::atomic<int> run_queued_state_{0};
  std::atomic<bool> taking_queued_{false};
};

// Keeps callbacks until Run calls them, on the calling thread, in order of arrival. The queue is
// never emptied: every Run calls every callback ever queued once more. A callback queued during
// a Run is called from the next Run on. Single-threaded; Stop is ignored.
class ManualDispatcher : public Dispatcher {
 public:
  ManualDispatcher();
  // Frees the queued callbacks without running them.
  ~ManualDispatcher() override;

 protected:
  void PostImpl(const boost::function<void()>& callback) override;
  void DispatchImpl(const boost::function<void()>& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;

 private:
  std::vector<boost::function<void()>> queue_;
};

// Drops every callback and ignores Run and Stop (each logged at debug level).
class NoopDispatcher : public Dispatcher {
 public:
  NoopDispatcher();
  ~NoopDispatcher() override;

 protected:
  void PostImpl(const boost::function<void()>& callback) override;
  void DispatchImpl(const boost::function<void()>& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;
};

}  // namespace kova

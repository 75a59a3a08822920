#include "common/dispatcher.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include "common/log.h"
#include "common/string_format.h"

namespace kova {

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A thread id as the thread library prints it: the native handle in lower-case hex, or
// "{Not-any-thread}".
std::string thread_id_text(const boost::thread::id& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Counts a thread out of the loop's threads however its run ends.
struct LeavesLoop {
  ~LeavesLoop() { threads.fetch_sub(1); }
  std::atomic<int>& threads;
};

}  // namespace

uint32_t Dispatcher::ID = 0;

Dispatcher::Dispatcher() : id_(ID++) {}

Dispatcher::~Dispatcher() = default;

// ---- AsioDispatcher ----

AsioDispatcher::AsioDispatcher() : owned_io_(new boost::asio::io_context), io_(owned_io_.get()) {
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: created", id());
}

AsioDispatcher::AsioDispatcher(boost::asio::io_context& io) : io_(&io) {
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: created", id());
}

AsioDispatcher::AsioDispatcher(boost::asio::io_context* io)
    : owned_io_(io ? nullptr : new boost::asio::io_context), io_(io ? io : owned_io_.get()) {
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: created", id());
}

AsioDispatcher::~AsioDispatcher() {
  try {
    KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: is being destroyed", id());
    // An owned loop has no other users: stop it at once. A caller's loop may carry other
    // components' work, so it is only released and its threads run out of work by themselves.
    AsioDispatcher::StopImpl(owned_io_ != nullptr);
    JoinAll();
    KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: all threads joined", id());
    work_.reset();
    // Coalesced callbacks go with the loop's own queued handlers, while the loop and its
    // services still exist: what they hold (sockets, timers) is released against a live loop.
    boost::function<void()> dropped;
    while (queued_.Pop(&dropped)) dropped.clear();
    owned_io_.reset();
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kFatal).tag("errorCode:CMN9999").put("Exception in %s: %s", "~AsioDispatcher", e.what());
    std::abort();
  } catch (...) {
    KOVA_CORE_LOG(log_level::kFatal).tag("errorCode:CMN9999").put("Exception in %s", "~AsioDispatcher");
    std::abort();
  }
}

void AsioDispatcher::Run(size_t threads) { RunImpl(threads, true); }

void AsioDispatcher::RunAsync(size_t threads) { RunImpl(threads, false); }

void AsioDispatcher::PostImpl(const boost::function<void()>& callback) {
  if (!Coalescing()) {
    boost::asio::post(*io_, callback);
    return;
  }
  queued_.Push(callback);
  ScheduleRunQueued();
}

void AsioDispatcher::DispatchImpl(const boost::function<void()>& callback) {
  if (io_->get_executor().running_in_this_thread()) {
    boost::function<void()> copy(callback);
    copy();
  } else {
    PostImpl(callback);
  }
}

// A caller's loop may have threads and handlers this dispatcher does not know of: its posts go
// to the loop as they come.
bool AsioDispatcher::Coalescing() const { return owned_io_ && loop_threads_.load() <= 1; }

namespace {
enum RunQueuedState : int { kIdle = 0, kWaiting = 1, kRunning = 2 };
}  // namespace

void AsioDispatcher::ScheduleRunQueued() {
  int state = run_queued_state_.load();
  while (state != kWaiting) {
    if (run_queued_state_.compare_exchange_weak(state, kWaiting)) {
      boost::asio::post(*io_, [this] { RunQueued(); });
      return;
    }
  }
}

void AsioDispatcher::RunQueued() {
  if (taking_queued_.exchange(true)) {
    // Another thread runs the loop now and another handler is taking callbacks: come back.
    boost::asio::post(*io_, [this] { RunQueued(); });
    return;
  }
  run_queued_state_.store(kRunning);
  // Whatever way this ends (a callback may throw, the loop may be stopped), what is left waits
  // for the next handler.
  struct Finish {
    ~Finish() {
      self->taking_queued_.store(false);
      int running = kRunning;
      if (self->run_queued_state_.compare_exchange_strong(running, kIdle) && !self->queued_.Empty()) {
        self->ScheduleRunQueued();
      }
    }
    AsioDispatcher* self;
  } finish{this};
  // Callbacks posted from here on wait for the next handler, behind the loop's other work.
  const kova::queue::MpscQueue<boost::function<void()>>::Mark last = queued_.LastPushed();
  if (last == nullptr) return;
  boost::function<void()> callback;
  kova::queue::MpscQueue<boost::function<void()>>::Mark mark = nullptr;
  while (mark != last && !io_->stopped()) {
    if (loop_threads_.load() > 1) {
      // More threads now run the loop: hand the rest to it, so they spread over the threads.
      while (mark != last && queued_.Pop(&callback, &mark)) boost::asio::post(*io_, std::move(callback));
      return;
    }
    if (!queued_.Pop(&callback, &mark)) return;  // its Post is still linking it in
    boost::function<void()> running;
    running.swap(callback);
    running();
  }
}

void AsioDispatcher::RunImpl() { RunImpl(1, true); }

void AsioDispatcher::RunImpl(size_t threads, bool blocking) {
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioDispatcher[%u]: run(num_threads: %zu, blocking: %s)", id(), threads, bool_text(blocking));
  KOVA_CORE_LOG(log_level::kInfo).put("AsioDispatcher[%u]: reset io_service", id());
  io_->restart();

  KOVA_CORE_LOG(log_level::kInfo).put("AsioDispatcher[%u]: create io_service work", id());
  // The new guard goes in before the old one is freed, so the loop's work count never drops to
  // zero on a repeated run.
  boost::scoped_ptr<boost::asio::io_context::work> previous;
  previous.swap(work_);
  work_.reset(new boost::asio::io_context::work(*io_));
  previous.reset();

  if (blocking && threads == 1) {
    KOVA_CORE_LOG(log_level::kInfo).put("AsioDispatcher[%u]: block until io_service::run returns", id());
    RunLoop();
    return;
  }

  KOVA_CORE_LOG(log_level::kInfo).put("AsioDispatcher[%u]: create %zu thread(s)", id(), threads);
  // All are counted before the first starts, so callbacks queued before the run and posts
  // made right after it already spread over them.
  loop_threads_.fetch_add(static_cast<int>(threads));
  for (size_t i = 0; i < threads; ++i) {
    boost::thread* thread = nullptr;
    try {
      thread = threads_.create_thread([this] {
        LeavesLoop leaves{loop_threads_};
        io_->run();
      });
    } catch (...) {
      loop_threads_.fetch_sub(static_cast<int>(threads - i));
      throw;
    }
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioDispatcher[%u]: thread %s created", id(), thread_id_text(thread->get_id()).c_str());
  }

  if (blocking) {
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioDispatcher[%u]: block until io_service::run returns on all threads", id());
    JoinAll();
    KOVA_CORE_LOG(log_level::kInfo).put("AsioDispatcher[%u]: all threads joined", id());
  }
}

void AsioDispatcher::RunLoop() {
  loop_threads_.fetch_add(1);
  LeavesLoop leaves{loop_threads_};
  io_->run();
}

void AsioDispatcher::JoinAll() {
  std::lock_guard<std::mutex> lock(join_mutex_);
  threads_.join_all();
}

void AsioDispatcher::StopImpl(bool force) {
  KOVA_CORE_LOG(log_level::kDebug).put("AsioDispatcher[%u]: stop(force: %s)", id(), bool_text(force));
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: releasing io_service work", id());
  work_.reset();
  if (force) {
    KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: stopping io_service", id());
    io_->stop();
    KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: interrupting all threads", id());
    threads_.interrupt_all();
  }
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: stopped", id());
}

void AsioDispatcher::StopAndWait(bool force) {
  StopImpl(force);
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: waiting for all async work to complete", id());
  if (threads_.is_this_thread_in()) {
    throw std::runtime_error(string_format(
        "AsioDispatcher[%u]::StopAndWait: - joining thread group from one of its thread (%s) will cause deadlock!",
        id(), thread_id_text(boost::this_thread::get_id()).c_str()));
  }
  JoinAll();
  KOVA_CORE_LOG(log_level::kTrace).put("AsioDispatcher[%u]: all async work done", id());
}

// ---- ManualDispatcher ----

ManualDispatcher::ManualDispatcher() { KOVA_CORE_LOG(log_level::kTrace).put("ManualDispatcher: created"); }

ManualDispatcher::~ManualDispatcher() {
  KOVA_CORE_LOG(log_level::kTrace).put("ManualDispatcher: is being destroyed");
}

void ManualDispatcher::PostImpl(const boost::function<void()>& callback) {
  KOVA_CORE_LOG(log_level::kDebug).put("ManualDispatcher: posting");
  queue_.push_back(callback);
}

void ManualDispatcher::DispatchImpl(const boost::function<void()>& callback) {
  KOVA_CORE_LOG(log_level::kDebug).put("ManualDispatcher: dispatching");
  queue_.push_back(callback);
}

void ManualDispatcher::RunImpl() {
  const size_t count = queue_.size();
  KOVA_CORE_LOG(log_level::kDebug).put("ManualDispatcher: Running %zu callbacks", count);
  // A callback may Post, which can reallocate the queue: call a copy, found by index, and stop
  // at the length the pass began with.
  for (size_t i = 0; i < count; ++i) {
    boost::function<void()> callback(queue_[i]);
    callback();
  }
}

void ManualDispatcher::StopImpl(bool force) {
  KOVA_CORE_LOG(log_level::kDebug).put("ManualDispatcher: ignoring Stop(force=%s)", bool_text(force));
}

// ---- NoopDispatcher ----

NoopDispatcher::NoopDispatcher() { KOVA_CORE_LOG(log_level::kTrace).put("NoopDispatcher: created"); }

NoopDispatcher::~NoopDispatcher() { KOVA_CORE_LOG(log_level::kTrace).put("NoopDispatcher: is being destroyed"); }

void NoopDispatcher::PostImpl(const boost::function<void()>&) {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopDispatcher: ignoring Post()");
}

void NoopDispatcher::DispatchImpl(const boost::function<void()>&) {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopDispatcher: ignoring Dispatch()");
}

void NoopDispatcher::RunImpl() { KOVA_CORE_LOG(log_level::kDebug).put("NoopDispatcher: ignoring Run()"); }

void NoopDispatcher::StopImpl(bool force) {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopDispatcher: ignoring Stop(force=%s)", bool_text(force));
}

}  // namespace kova

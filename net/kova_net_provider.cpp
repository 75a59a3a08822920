/*
 * Runs two event loops: one for the program's work, started by run and ended by stop, and an
 * internal one with a single thread that serves the net provider from construction to destruction.
 * The mutex guards the run state: running, joining and threads_left tell whether a run is active,
 * is being joined, or was ended from one of its own threads with the join still owed. Signals and
 * the run timer both fire on the user loop and end in stop, through weak pointers, so that a
 * pending handler does not keep the object alive.
 */
#include "net/kova_net_provider.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include <boost/asio/signal_set.hpp>
#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "net/log.h"

namespace kova {
namespace net {

// Must be owned by a shared_ptr, since run calls shared_from_this for the signal and timer
// handlers.
class KovaNetProvider::impl : public std::enable_shared_from_this<impl> {
 public:
  impl(const Options& options, const boost::property_tree::ptree& config);
  ~impl();

  void run(bool async, size_t threads, std::chrono::milliseconds timeout);
  void stop();

  static void SignalHandler_(const std::weak_ptr<impl>& self, const boost::system::error_code& ec, int signal);
  static void RunTimeoutHandler_(const std::weak_ptr<impl>& self);

  Options options;
  // Declared before the timers, which are built on its io_service and so must be destroyed first;
  // the same order holds for the internal pair and for the signal set.
  kova::AsioDispatcher user_dispatcher;
  kova::AsioTimerFactory user_timers;
  kova::AsioDispatcher internal_dispatcher;
  kova::AsioTimerFactory internal_timers;
  boost::shared_ptr<kova::Timer> keepalive_timer;
  std::unique_ptr<NetProviderImpl> net_provider;
  boost::mutex mutex;
  // Cleared by a stop, which may happen before a blocking run has returned.
  bool running = false;
  boost::shared_ptr<kova::Timer> run_timer;
  std::unique_ptr<boost::asio::signal_set> signals;

 private:
  // A stop reached on one of the user loop's own threads cannot join them; the threads it
  // leaves are joined by the blocking run that started them, or by the next run or the
  // destruction.
  bool on_user_loop() { return user_dispatcher.io_service().get_executor().running_in_this_thread(); }
  void JoinLeftThreads();
  void ScheduleRunTimer(std::chrono::milliseconds timeout);

  bool threads_left = false;  // user threads stopped from inside the loop, not joined yet
  bool joining = false;       // a stop is waiting for the user threads, without the lock
};

KovaNetProvider::impl::impl(const Options& opts, const boost::property_tree::ptree& config)
    : options(opts), user_timers(user_dispatcher.io_service()), internal_timers(internal_dispatcher.io_service()) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (auto provider = config.get_child_optional("provider")) {
    if (provider->get_child_optional("stop_on_signals")) {
      if (boost::optional<bool> value = provider->get_optional<bool>("stop_on_signals")) {
        options.stop_on_signals = *value;
      }
    }
  }
  internal_dispatcher.RunAsync(1);
  // At debug level, a stalled internal loop shows as a gap in these once-a-minute lines.
  keepalive_timer = internal_timers.ScheduleRepeated(
      std::chrono::seconds(60), [] { KOVA_NET_LOG(log_level::kDebug).put("KovaNetProvider: is alive"); },
      kova::TimerOptions::Default);
  net_provider.reset(new NetProviderImpl(internal_dispatcher, internal_timers));
}

// Ends the user loop first, then shuts the net provider down while the internal thread can still
// carry out the work this queues. A destructor is noexcept, so an escaping exception would end the
// process without these fatal lines; the catch blocks write one and then abort.
KovaNetProvider::impl::~impl() {
  KOVA_NET_LOG(log_level::kTrace).put("KovaNetProvider: is being destroyed");
  try {
    boost::lock_guard<boost::mutex> lock(mutex);
    JoinLeftThreads();
    if (running) {
      signals.reset();
      run_timer.reset();
      running = false;
      user_dispatcher.StopAndWait(false);
    }
    net_provider->Shutdown();
    keepalive_timer.reset();
    internal_dispatcher.StopAndWait(false);
    // Released only after the internal thread is joined, so no I/O handler runs while the services
    // are being destroyed.
    net_provider.reset();
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s: %s", "~impl", e.what());
    std::abort();
  } catch (...) {
    KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s", "~impl");
    std::abort();
  }
  KOVA_NET_LOG(log_level::kTrace).put("KovaNetProvider: is destroyed");
}

// Does the join that a stop on a user thread had to put off. Called on a user thread it returns
// with the flag still set, as a thread cannot join itself. The caller holds the mutex.
void KovaNetProvider::impl::JoinLeftThreads() {
  if (!threads_left || on_user_loop()) return;
  user_dispatcher.StopAndWait(false);
  threads_left = false;
}

// Zero or less means no time limit: Run and RunAsync pass 0, while RunFor with 5000 ms sets one
// timer that ends in stop. The caller holds the mutex.
void KovaNetProvider::impl::ScheduleRunTimer(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  const std::weak_ptr<impl> self = shared_from_this();
  run_timer = user_timers.Schedule(timeout, [self] { RunTimeoutHandler_(self); });
}

void KovaNetProvider::impl::run(bool async, size_t threads, std::chrono::milliseconds timeout) {
  boost::unique_lock<boost::mutex> lock(mutex);
  // joining counts as busy too: stop clears running before it waits with the lock released, and
  // without this test a new run could start on a loop that is still being joined.
  if (running || joining) {
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET200").put("KovaNetProvider: can't run - already running");
    return;
  }
  JoinLeftThreads();
  if (options.stop_on_signals) {
    KOVA_NET_LOG(log_level::kDebug).put("KovaNetProvider: setting up signal handlers");
    // A new set for each run. The wait is good for one signal; when stop destroys the set first,
    // the wait ends with operation_aborted and SignalHandler_ ignores it.
    signals.reset(new boost::asio::signal_set(user_dispatcher.io_service()));
    signals->add(SIGINT);
    signals->add(SIGTERM);
    const std::weak_ptr<impl> self = shared_from_this();
    signals->async_wait(
        [self](const boost::system::error_code& ec, int signal) { SignalHandler_(self, ec, signal); });
  }
  if (async) {
    // The lock is held until the run is recorded, so a handler that calls stop at once waits for
    // it. If starting the threads throws, running stays false.
    user_dispatcher.RunAsync(threads);
    running = true;
    ScheduleRunTimer(timeout);
    return;
  }
  // Set before the lock is released, because Run returns only when the loop ends, and a stop
  // arriving meanwhile must find the run active.
  running = true;
  ScheduleRunTimer(timeout);
  lock.unlock();
  user_dispatcher.Run(threads);
  // Run joined every thread of the group, also those a stop from inside the loop left.
  lock.lock();
  // If another thread has begun a new run before this lock was taken, running is true again and
  // the flag is left alone.
  if (!running) threads_left = false;
}

// Ends a run in one of two ways: on a user thread it asks the loop to stop and leaves the join to
// others, elsewhere it joins before it returns. A second stop during that join finds running false
// and returns at once, without waiting.
void KovaNetProvider::impl::stop() {
  boost::unique_lock<boost::mutex> lock(mutex);
  if (!running) {
    KOVA_NET_LOG(log_level::kDebug).put("KovaNetProvider: can't stop - not running");
    return;
  }
  KOVA_NET_LOG(log_level::kInfo).put("KovaNetProvider: stopping");
  signals.reset();
  if (run_timer) run_timer->Cancel();
  run_timer.reset();
  if (on_user_loop()) {
    user_dispatcher.Stop(false);
    threads_left = true;
  } else {
    // The join runs without the lock: a handler on a user thread may be waiting for it to stop
    // (and will find nothing running).
    running = false;
    joining = true;
    lock.unlock();
    user_dispatcher.StopAndWait(false);
    lock.lock();
    joining = false;
  }
  // The first branch clears the flag here; in the second it is still false, because joining kept
  // new runs out.
  running = false;
  KOVA_NET_LOG(log_level::kInfo).put("KovaNetProvider: stopped");
}

void KovaNetProvider::impl::SignalHandler_(const std::weak_ptr<impl>& self, const boost::system::error_code& ec,
                                           int signal) {
  // Held until the handler returns, so the object cannot be destroyed while stop works on it.
  std::shared_ptr<impl> alive = self.lock();
  if (!alive) {
    KOVA_NET_LOG(log_level::kWarning).put("KovaNetProvider: ignoring signal handler - already destroyed");
    return;
  }
  if (ec == boost::asio::error::operation_aborted) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("KovaNetProvider: ignoring signal handler (status: %i - %s)", ec.value(), ec.message().c_str());
    return;
  }
  if (ec) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET201")
        .put("KovaNetProvider: failed to set signal handler %i-%s", ec.value(), ec.message().c_str());
    return;
  }
  KOVA_NET_LOG(log_level::kWarning).put("KovaNetProvider: got signal %i", signal);
  alive->stop();
}

// Fires on the user loop, so stop takes the branch that does not join; for RunFor, the blocked
// caller then does the joining.
void KovaNetProvider::impl::RunTimeoutHandler_(const std::weak_ptr<impl>& self) {
  std::shared_ptr<impl> alive = self.lock();
  if (!alive) return;
  KOVA_NET_LOG(log_level::kInfo).put("KovaNetProvider: run timeout");
  alive->stop();
}

namespace {
const boost::property_tree::ptree& empty_tree() {
  static const boost::property_tree::ptree tree;
  return tree;
}
// Starting value for the constructor that takes only a tree; the tree's own stop_on_signals can
// still turn it off.
KovaNetProvider::Options signal_options() {
  KovaNetProvider::Options options;
  options.stop_on_signals = true;
  return options;
}
}  // namespace

KovaNetProvider::KovaNetProvider(const Options& options) : KovaNetProvider(options, empty_tree()) {}

KovaNetProvider::KovaNetProvider(const boost::property_tree::ptree& config)
    : KovaNetProvider(signal_options(), config) {}

KovaNetProvider::KovaNetProvider(const Options& options, const boost::property_tree::ptree& config) {
  KOVA_NET_LOG(log_level::kDebug).put("KovaNetProvider: initializing...");
  impl_ = std::make_shared<impl>(options, config);
  KOVA_NET_LOG(log_level::kInfo).put("KovaNetProvider: successfully initialized");
}

KovaNetProvider::~KovaNetProvider() = default;

kova::AsioDispatcher& KovaNetProvider::dispatcher() { return impl_->user_dispatcher; }

kova::AsioTimerFactory& KovaNetProvider::timers() { return impl_->user_timers; }

NetProvider& KovaNetProvider::net() { return *impl_->net_provider; }

void KovaNetProvider::Run(size_t threads) { impl_->run(false, threads, std::chrono::milliseconds(0)); }

void KovaNetProvider::RunFor(std::chrono::milliseconds timeout, size_t threads) {
  impl_->run(false, threads, timeout);
}

void KovaNetProvider::RunAsync(size_t threads) { impl_->run(true, threads, std::chrono::milliseconds(0)); }

void KovaNetProvider::Stop() { impl_->stop(); }

}  // namespace net
}  // namespace kova

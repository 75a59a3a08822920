/*
 * Builds, runs and tears down a runtime of two dispatchers behind a thin facade that forwards to a
 * shared implementation. Construction starts the internal dispatcher, then builds metrics, net and
 * RPC in that order, since RPC takes the other two. A run adds signal handling, a watchdog and an
 * optional time-out around the user dispatcher. Signals and the time-out reach the implementation
 * on a user thread through a weak reference and end in the same stop_locked that Stop uses. The
 * mutex guards running_ and the stop itself, while the atomic joining_ tells user threads to give
 * up when a join already holds that mutex.
 */
#include "runtime/asio_kova_provider.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/optional.hpp>
#include <boost/thread/locks.hpp>

#include "common/log.h"
#include "rpc/log.h"
#include "runtime/asio_kova_provider_impl.h"
#include "runtime/registry_post_init_configure.h"

namespace kova {

namespace {

// Passed where the caller gives options only. It has neither a "provider" nor a "metrics" child,
// so the options keep their values and the metrics builder is not given a tree.
const boost::property_tree::ptree kEmptyConfig;

// 60 s, as 60000000000 ns / 1000000000.
constexpr std::chrono::nanoseconds kKeepAliveInterval(60000000000LL);

// A "provider" key read as a boolean replaces `value`; absent or not a boolean keeps it.
void ReadFlag(const boost::property_tree::ptree& provider, const char* key, bool& value) {
  boost::optional<bool> read = provider.get_optional<bool>(key);
  if (read) value = *read;
}

// Starting values only: the implementation's constructor still lets the "provider" subtree replace
// both flags, so a config with stop_on_signals set to false turns signal handling off. The
// io_context has no key and stays null.
AsioKovaProvider::Options ConfigOnlyOptions() {
  AsioKovaProvider::Options options;
  options.stop_on_signals = true;
  options.livecore_on_block = false;
  options.io_context = nullptr;
  return options;
}

}  // namespace

// Uses the overload of add that throws on failure. run calls this before it stores the set or
// marks the provider as running, so a throw leaves both as they were.
std::function<void(boost::asio::signal_set&, int)> AsioKovaProvider::impl::add_signal =
    [](boost::asio::signal_set& set, int signal) { set.add(signal); };

// ---------------------------------------------------------------------------------------------
// AsioKovaProvider

AsioKovaProvider::AsioKovaProvider(const Options& options, const std::string& id) {
  // impl_ is still empty here, so this line logs a null impl; the one after the reset logs the
  // real address.
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p initializing... (options)", id.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
  // The shared_ptr must own the object before run can call shared_from_this, so the
  // implementation's constructor cannot hand out references to itself. If that constructor throws,
  // impl_ stays empty and the exception goes on to the caller.
  impl_.reset(new impl(options, kEmptyConfig, id));
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p successfully initialized (options)", impl_->id_.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
}

AsioKovaProvider::AsioKovaProvider(const Options& options, const boost::property_tree::ptree& config,
                                   const std::string& id) {
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p initializing... (options, config)", id.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
  impl_.reset(new impl(options, config, id));
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p successfully initialized (options, config)", impl_->id_.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
}

AsioKovaProvider::AsioKovaProvider(const boost::property_tree::ptree& config, const std::string& id) {
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p initializing... (config)", id.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
  impl_.reset(new impl(ConfigOnlyOptions(), config, id));
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s self:%p impl:%p successfully initialized (config)", impl_->id_.c_str(),
           static_cast<void*>(this), static_cast<void*>(impl_.get()));
}

AsioKovaProvider::~AsioKovaProvider() {
  // A time-out or signal callback on a user thread holds the implementation while it runs; with
  // the user threads joined first, the implementation cannot end on one of them.
  impl_->join_user_threads();
  impl_.reset();
}

kova::AsioDispatcher& AsioKovaProvider::dispatcher() { return impl_->user_dispatcher_; }
kova::AsioTimerFactory& AsioKovaProvider::timers() { return impl_->user_timers_; }
kova::metrics::MetricRegistry& AsioKovaProvider::metrics() { return impl_->metrics_; }
kova::net::NetProvider& AsioKovaProvider::net() { return *impl_->net_; }
kova::rpc::KovaRpcProvider& AsioKovaProvider::rpc() { return *impl_->rpc_; }

// A time-out of 0 ms means no timer is scheduled.
void AsioKovaProvider::Run(unsigned long threads) { impl_->run(false, threads, std::chrono::milliseconds(0)); }
void AsioKovaProvider::RunFor(std::chrono::milliseconds timeout, unsigned long threads) {
  impl_->run(false, threads, timeout);
}
void AsioKovaProvider::RunAsync(unsigned long threads) { impl_->run(true, threads, std::chrono::milliseconds(0)); }
void AsioKovaProvider::Stop(bool force) { impl_->stop(force, false); }
void AsioKovaProvider::StopAndWait(bool force) { impl_->stop(force, true); }

// ---------------------------------------------------------------------------------------------
// impl

AsioKovaProvider::impl::impl(const Options& options, const boost::property_tree::ptree& config, const std::string& id)
    : options_(options),
      livecore_markers_(2, 0),
      user_dispatcher_(options.io_context),
      user_timers_(user_dispatcher_.io_service()),
      internal_dispatcher_(),
      internal_timers_(internal_dispatcher_.io_service()),
      id_(id) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s impl:%p initializing implementation...", id_.c_str(), static_cast<void*>(this));
  // Works on the implementation's own copy of the options, so the caller's struct is not changed.
  // For example, options with stop_on_signals true and a tree that says false run without signal
  // handling.
  if (boost::optional<const boost::property_tree::ptree&> provider = config.get_child_optional("provider")) {
    ReadFlag(*provider, "stop_on_signals", options_.stop_on_signals);
    ReadFlag(*provider, "livecore_on_block", options_.livecore_on_block);
  }
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s impl:%p start internal dispatcher", id_.c_str(), static_cast<void*>(this));
  // Started before the parts below, which schedule timers and I/O on it.
  internal_dispatcher_.RunAsync(1);
  // From here on a thread is running. A constructor that throws never gets its destructor called,
  // so the handler below has to stop that thread and release the parts itself.
  try {
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p schedule keepalive", id_.c_str(), static_cast<void*>(this));
    // Binds a copy of the id instead of a pointer to the implementation, so a tick neither touches
    // the object nor keeps it alive.
    keepalive_timer_ = internal_timers_.ScheduleRepeated(
        kKeepAliveInterval, boost::bind(&impl::keepalive_handler_, id_), kova::TimerOptions::Default);
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p create metrics builder", id_.c_str(), static_cast<void*>(this));
    {
      kova::metrics::MetricRegistryBuilder builder(internal_timers_);
      // The registry works on the internal loop, which turns from construction on, even while the
      // user dispatcher is not running.
      builder.set_io_service(internal_dispatcher_.io_service());
      if (boost::optional<const boost::property_tree::ptree&> tree = config.get_child_optional("metrics")) {
        builder.from_config(*tree);
      }
      metrics_ = builder;
    }
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p create internal net provider", id_.c_str(), static_cast<void*>(this));
    net_ = kova::net::make_NetProvider(internal_dispatcher_, internal_timers_);
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p create internal rpc provider", id_.c_str(), static_cast<void*>(this));
    // Needs metrics_ and the transport of net_, so both must exist by now.
    rpc_.reset(new kova::rpc::AsioKovaRpcProvider(user_dispatcher_, internal_dispatcher_, internal_timers_, metrics_,
                                                  net_->transport(), config));
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p configure metrics registry", id_.c_str(), static_cast<void*>(this));
    // Comes last because it takes the finished RPC provider as well as the registry.
    kova::metrics::RegistryPostInitConfigure(metrics_, internal_timers_, *rpc_, config);
  } catch (...) {
    // The parts built so far stop working before they go: the internal thread is joined first.
    shutdown_parts();
    // RPC goes before net because it was built on the net provider's transport.
    rpc_.reset();
    net_.reset();
    throw;
  }
}

void AsioKovaProvider::impl::join_user_threads() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Set after the mutex is won and before the join starts. A signal or time-out callback that
  // cannot get the mutex sees the flag and returns; without it the callback would keep trying
  // while this thread waits for it to end.
  joining_ = true;
  try {
    user_dispatcher_.StopAndWait(true);
  } catch (const std::runtime_error&) {
    // On a user thread: the destruction that follows reports it and aborts.
  }
  joining_ = false;
}

// Parts are shut down while the internal dispatcher still runs, and only then is its thread
// joined. The null checks serve a failed build, where RPC or both RPC and net may not exist yet.
// The caller releases rpc_ and net_ afterwards.
void AsioKovaProvider::impl::shutdown_parts() {
  metrics_.Shutdown();
  if (rpc_) rpc_->Shutdown();
  if (net_) net_->Shutdown();
  keepalive_timer_.reset();
  internal_dispatcher_.StopAndWait(false);
  // The user dispatcher is stopped for good (or never ran): the channel closes that the
  // transport's shutdown queued for it are released unrun; only the calls still open hear
  // their end (their observers may be waiting for it to free themselves).
  if (rpc_) rpc_->DropQueuedChannelWork();
}

AsioKovaProvider::impl::~impl() {
  KOVA_CORE_LOG(log_level::kInfo)
      .put("AsioKovaProvider: id:%s impl:%p is being destroyed", id_.c_str(), static_cast<void*>(this));
  try {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Still true when the provider is dropped without a Stop. The signal set and the timer belong
    // to the user dispatcher's loop, so they go before it is stopped.
    if (running_) {
      signals_.reset();
      timeout_timer_.reset();
      running_ = false;
    }
    watchdog_.reset();
    joining_ = true;
    // Normally the facade's destructor has already joined these threads. When the last reference
    // is dropped on a user thread, this call throws std::runtime_error and the handler below logs
    // it and aborts.
    user_dispatcher_.StopAndWait(true);
    joining_ = false;
    shutdown_parts();
    rpc_.reset();
    net_.reset();
  } catch (const std::exception& e) {
    // A destructor is noexcept by default, so an escaping exception would end the process anyway;
    // logging first records the reason.
    KOVA_RPC_LOG(log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s: %s", "~impl", e.what());
    std::abort();
  } catch (...) {
    KOVA_RPC_LOG(log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s", "~impl");
    std::abort();
  }
}

void AsioKovaProvider::impl::keepalive_handler_(const std::string& id) {
  KOVA_CORE_LOG(log_level::kDebug).put("AsioKovaProvider: id:%s is alive", id.c_str());
}

void AsioKovaProvider::impl::run(bool async, unsigned long threads, std::chrono::milliseconds timeout) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  KOVA_CORE_LOG(log_level::kInfo).put("AsioKovaProvider: id:%s impl:%p starting...", id_.c_str(), static_cast<void*>(this));
  // A second run is logged and ignored; it neither throws nor changes the run in progress.
  if (running_) {
    KOVA_CORE_LOG(log_level::kError).tag("errorCode:CMN100").put("AsioKovaProvider: can't run - already running");
    return;
  }
  // The signal and time-out callbacks carry this weak reference, so a pending one does not prolong
  // the implementation's life.
  const boost::weak_ptr<impl> weak(shared_from_this());
  if (options_.stop_on_signals) {
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p setting up signal handlers", id_.c_str(), static_cast<void*>(this));
    // Kept local until both signals are added, so signals_ never holds a half-filled set.
    std::unique_ptr<boost::asio::signal_set> set(new boost::asio::signal_set(user_dispatcher_.io_service()));
    add_signal(*set, SIGINT);
    add_signal(*set, SIGTERM);
    signals_ = std::move(set);
    signals_->async_wait(boost::bind(&impl::signal_handler_, weak, boost::placeholders::_1, boost::placeholders::_2));
  }
  std::vector<std::reference_wrapper<kova::Dispatcher>> watched{std::ref<kova::Dispatcher>(internal_dispatcher_),
                                                                std::ref<kova::Dispatcher>(user_dispatcher_)};
  // The callback captures a plain this, so the watchdog must not outlive the implementation:
  // stop_locked and the destructor both reset it before they stop the user dispatcher.
  watchdog_ = kova::DispatcherMonitorFactory::Create(
      std::move(watched),
      [this](const kova::Dispatcher& dispatcher, const std::chrono::seconds& since, const unsigned long& probe) {
        on_stall(dispatcher, since, probe);
      },
      kova::DispatcherMonitorOptions(20, 30));
  // Milliseconds become nanoseconds, so 1500 ms gives 1500000000 ns. Zero or a negative value
  // leaves the timer unset.
  const auto schedule_timeout = [&] {
    if (timeout.count() > 0) {
      timeout_timer_ = user_timers_.Schedule(std::chrono::nanoseconds(timeout.count() * 1000000LL),
                                             boost::bind(&impl::timeout_, weak));
    }
  };
  // RunAsync returns at once, so the mutex can stay held until running_ is set. A Stop from
  // another thread waits for it and then finds the provider running.
  if (async) {
    user_dispatcher_.RunAsync(threads);
    running_ = true;
    schedule_timeout();
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: id:%s impl:%p started async", id_.c_str(), static_cast<void*>(this));
    return;
  }
  running_ = true;
  schedule_timeout();
  // Run blocks until the dispatcher stops, and stopping needs this mutex. Keeping it held would
  // leave Stop waiting for good and the signal and time-out callbacks retrying without end.
  lock.unlock();
  user_dispatcher_.Run(threads);
}

void AsioKovaProvider::impl::stop(bool force, bool wait) {
  KOVA_CORE_LOG(log_level::kInfo).put("AsioKovaProvider: id:%s impl:%p stopping...", id_.c_str(), static_cast<void*>(this));
  boost::unique_lock<boost::mutex> lock(mutex_);
  stop_locked(force, wait);
}

// Shared by stop and stop_from_user_thread. The watchdog, signal set and timer go first; dropping
// the set cancels its wait, which signal_handler then sees as operation_canceled.
void AsioKovaProvider::impl::stop_locked(bool force, bool wait) {
  if (!running_) {
    KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: can't stop - not running");
    return;
  }
  watchdog_.reset();
  signals_.reset();
  timeout_timer_.reset();
  // This branch passes true whatever force says, so StopAndWait(false) also stops with force.
  if (wait) {
    joining_ = true;
    try {
      user_dispatcher_.StopAndWait(true);
    } catch (...) {
      // running_ stays true on this path, so a later stop from another thread is not turned away
      // as "not running".
      joining_ = false;
      throw;
    }
    joining_ = false;
  } else {
    // Does not join, so user threads may still be finishing their work when running_ turns false.
    user_dispatcher_.Stop(force);
  }
  running_ = false;
  KOVA_CORE_LOG(log_level::kInfo).put("AsioKovaProvider: id:%s impl:%p stopped", id_.c_str(), static_cast<void*>(this));
}

void AsioKovaProvider::impl::stop_from_user_thread() {
  // A thread that joins the user dispatcher holds the mutex until this thread ends; it stops
  // the dispatcher itself, so there is nothing left to do here.
  // The stop happens under the lock won here: released in between, a joiner could take it and
  // then wait for this thread while this thread waits for the lock.
  boost::unique_lock<boost::mutex> lock(mutex_, boost::defer_lock);
  // A plain lock() could not look at joining_ while it waits. For example, thread A holds the
  // mutex in StopAndWait when SIGTERM arrives: the handler fails try_lock, sees joining_, returns,
  // and its thread can end, which lets A finish the join.
  while (!lock.try_lock()) {
    if (joining_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  KOVA_CORE_LOG(log_level::kInfo).put("AsioKovaProvider: id:%s impl:%p stopping...", id_.c_str(), static_cast<void*>(this));
  // Does not wait, because this thread belongs to the dispatcher and cannot join itself. If
  // another thread stopped the provider first, stop_locked only logs a warning.
  stop_locked(true, false);
}

void AsioKovaProvider::impl::signal_handler_(const boost::weak_ptr<impl>& self, const boost::system::error_code& error,
                                             int signal) {
  // The locked reference keeps the implementation alive until the handler returns.
  if (boost::shared_ptr<impl> locked = self.lock()) {
    locked->signal_handler(error, signal);
  } else {
    KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: ignoring signal handler - already destroyed");
  }
}

void AsioKovaProvider::impl::signal_handler(const boost::system::error_code& error, int signal) {
  if (!error) {
    KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: got signal %i", signal);
    // Only a delivered signal stops the provider. A cancelled wait is the normal result of a stop
    // and is logged as information; other errors are logged and the provider runs on.
    stop_from_user_thread();
  } else if (error == boost::system::errc::operation_canceled) {
    KOVA_CORE_LOG(log_level::kInfo)
        .put("AsioKovaProvider: ignoring signal handler (status: %i - %s)", error.value(), error.message().c_str());
  } else {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN102")
        .put("AsioKovaProvider: failed to set signal handler %i-%s", error.value(), error.message().c_str());
  }
}

void AsioKovaProvider::impl::timeout_(const boost::weak_ptr<impl>& self) {
  // When the implementation is already gone, nothing is left to stop and the callback ends
  // silently.
  if (boost::shared_ptr<impl> locked = self.lock()) {
    KOVA_CORE_LOG(log_level::kInfo).put("AsioKovaProvider: run timeout");
    locked->stop_from_user_thread();
  }
}

}  // namespace kova

/*
 * Spreads RPC providers over several user dispatchers, each paired by index with its own network
 * group, beside one main dispatcher and one internal dispatcher for metrics and the keep-alive.
 * The public class forwards to impl, whose mutex guards the lists and the running state.
 * Dispatchers have to be created before an RPC package is requested, and a run starts the ones
 * that exist at that moment. A blocking run gives up the mutex before it enters the main
 * dispatcher, so that a stop or the timeout can take it. Teardown joins the user and main
 * dispatchers first, then shuts down the parts that served them.
 */
#include "runtime/scale_test_asio_kova_provider.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/log.h"
#include "runtime/net_provider_group.h"
#include "runtime/scale_test_asio_kova_provider_impl.h"

namespace kova {

namespace {

const boost::property_tree::ptree kEmptyConfig;

constexpr std::chrono::nanoseconds kKeepAliveInterval(60000000000LL);

}  // namespace

// The internal dispatcher gets its one thread here, so metrics and the keep-alive work before any
// run; the main and user dispatchers wait for run().
ScaleTestAsioKovaProvider::impl::impl(const Options& options, const boost::property_tree::ptree& config)
    : io_context_(options.io_context),
      main_dispatcher_(options.io_context),
      main_timers_(main_dispatcher_.io_service()),
      internal_dispatcher_(),
      internal_timers_(internal_dispatcher_.io_service()) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  internal_dispatcher_.RunAsync(1);
  try {
    keepalive_timer_ =
        internal_timers_.ScheduleRepeated(kKeepAliveInterval, &impl::keepalive_handler_, kova::TimerOptions::Default);
    kova::metrics::MetricRegistryBuilder builder(internal_timers_);
    builder.set_io_service(internal_dispatcher_.io_service());
    if (boost::optional<const boost::property_tree::ptree&> tree = config.get_child_optional("metrics")) {
      builder.from_config(*tree);
    }
    metrics_ = builder;
    net_ = kova::net::make_NetProvider(internal_dispatcher_, internal_timers_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the internal thread
    // started above has to be stopped here.
    shutdown_parts();
    net_.reset();
    throw;
  }
}

// Shared by the destructor and the failing constructor, hence the test of net_, which is still
// null if an earlier step threw. The internal dispatcher goes last because the metrics, the
// network provider and the keep-alive timer were built on it.
void ScaleTestAsioKovaProvider::impl::shutdown_parts() {
  metrics_.Shutdown();
  for (const auto& rpc : rpc_providers_) rpc->Shutdown();
  if (net_) net_->Shutdown();
  keepalive_timer_.reset();
  internal_dispatcher_.StopAndWait(false);
}

ScaleTestAsioKovaProvider::impl::~impl() {
  KOVA_CORE_LOG(log_level::kTrace).put("ScaleTestAsioKovaProvider: is being destroyed");
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (running_) {
    timeout_timer_.reset();
    running_ = false;
  }
  joining_ = true;
  // The user and main dispatchers are joined before anything is shut down, so none of their
  // handlers still runs while the providers close.
  for (const auto& user : user_dispatchers_) user->dispatcher.StopAndWait(true);
  main_dispatcher_.StopAndWait(true);
  joining_ = false;
  shutdown_parts();
  // The RPC providers' transports finish shutting down on their groups' I/O threads.
  for (const auto& group : groups_) group->Shutdown();
  // The user dispatchers are stopped for good: what the shutdown queued for them goes unrun.
  for (const auto& rpc : rpc_providers_) rpc->DropQueuedChannelWork();
  lock.unlock();
  // Every RPC provider refers to its group, so the providers go first.
  rpc_providers_.clear();
  // The groups were built on the user dispatchers, which stay in their own list until the members
  // are destroyed.
  groups_.clear();
  net_.reset();
}

void ScaleTestAsioKovaProvider::impl::keepalive_handler_() {
  KOVA_CORE_LOG(log_level::kDebug).put("ScaleTestAsioKovaProvider: is alive");
}

void ScaleTestAsioKovaProvider::impl::CreateDispatchers(unsigned long count, const boost::property_tree::ptree& config) {
  KOVA_CORE_LOG(log_level::kInfo).put("ScaleTestAsioKovaProvider: creating %zu dispatchers", static_cast<size_t>(count));
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Room for both lists is reserved up front, so the two appends below need no reallocation and
  // cannot leave one list longer than the other. With 2 pairs present and a count of 3, both
  // reserve 5. A throw while a pair is being made leaves the earlier pairs in place.
  user_dispatchers_.reserve(user_dispatchers_.size() + count);
  groups_.reserve(groups_.size() + count);
  for (unsigned long i = 0; i < count; ++i) {
    auto user = boost::make_shared<UserEventDispatcher>();
    auto group = boost::make_shared<kova::NetProviderGroup>(user->dispatcher, config);
    user_dispatchers_.push_back(user);
    groups_.push_back(group);
  }
}

ScaleTestAsioKovaProvider::RpcPackage ScaleTestAsioKovaProvider::impl::CreateRpcPackage() {
  KOVA_CORE_LOG(log_level::kDebug).put("ScaleTestAsioKovaProvider: creating rpc provider");
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Besides giving a clear error, this keeps the remainder below from dividing by zero.
  if (user_dispatchers_.empty()) {
    lock.unlock();
    throw std::logic_error(
        "ScaleTestAsioKovaProvider: CreateRpcPackage - no user dispatcher, call CreateDispatchers first");
  }
  // Round robin: with three dispatchers, i = 2 stores (2 + 1) % 3 = 0, so the next package starts
  // over at the first. The same index picks the group, which is why the two lists must stay
  // aligned.
  const uint32_t i = rotation_ < user_dispatchers_.size() ? rotation_ : 0;
  UserEventDispatcher& user = *user_dispatchers_[i];
  NetProviderGroup& group = *groups_[i];
  auto rpc = boost::make_shared<kova::rpc::AsioKovaRpcProvider>(user.dispatcher, group.dispatcher(), group.timers(),
                                                                group.metrics(), group.net().transport(), kEmptyConfig);
  // The list keeps the provider alive after the package is handed out; nothing removes it before
  // the destructor.
  rpc_providers_.push_back(rpc);
  rotation_ = static_cast<uint32_t>((i + 1) % user_dispatchers_.size());
  return RpcPackage{user.dispatcher, user.timers, *rpc};
}

void ScaleTestAsioKovaProvider::impl::BindSecurityContext(
    const std::string& id, const boost::intrusive_ptr<kova::net::NetSecurityContext>& context) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Reaches only the groups that exist now; one created later does not get this context. All of
  // them share the one context object.
  for (const auto& group : groups_) {
    group->net().security().reset_client_context(id, boost::intrusive_ptr<kova::net::SecurityContext>(context));
  }
}

// The thread count goes to each dispatcher: with 3 user dispatchers and 4 threads, four are asked
// of each and four of the main one, 16 in all. running_ is cleared by a stop, not by the return of
// a blocking run.
void ScaleTestAsioKovaProvider::impl::run(bool async, unsigned long threads, std::chrono::milliseconds timeout) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (running_) {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN100")
        .put("ScaleTestAsioKovaProvider: can't run - already running");
    return;
  }
  // The timer holds a weak reference, so a pending timeout does not keep the object alive.
  const boost::weak_ptr<impl> weak(shared_from_this());
  const auto schedule_timeout = [&] {
    // Zero or less means no limit, which is what Run and RunAsync pass. 250 ms becomes 250000000
    // ns.
    if (timeout.count() > 0) {
      timeout_timer_ = main_timers_.Schedule(std::chrono::nanoseconds(timeout.count() * 1000000LL),
                                             boost::bind(&impl::timeout_, weak));
    }
  };
  if (async) {
    for (const auto& user : user_dispatchers_) user->dispatcher.RunAsync(threads);
    main_dispatcher_.RunAsync(threads);
    running_ = true;
    schedule_timeout();
    return;
  }
  running_ = true;
  // Scheduled while the mutex is still held, because a stop resets the same timer under it.
  schedule_timeout();
  // Later CreateDispatchers calls may grow the vector once the lock is gone.
  std::vector<boost::shared_ptr<UserEventDispatcher>> users = user_dispatchers_;
  // Run blocks until the main dispatcher ends; with the mutex held, no other thread could get into
  // stop() to end it.
  lock.unlock();
  for (const auto& user : users) user->dispatcher.RunAsync(threads);
  main_dispatcher_.Run(threads);
}

void ScaleTestAsioKovaProvider::impl::stop(bool force, bool wait) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  stop_locked(force, wait);
}

// The caller holds mutex_.
void ScaleTestAsioKovaProvider::impl::stop_locked(bool force, bool wait) {
  if (!running_) {
    KOVA_CORE_LOG(log_level::kWarning).put("ScaleTestAsioKovaProvider: can't stop - not running");
    return;
  }
  timeout_timer_.reset();
  if (wait) {
    // Tells a timeout handler already running on the main dispatcher to give up. Otherwise it
    // would keep trying for the mutex held here while this thread waits for it to finish.
    joining_ = true;
    try {
      for (const auto& user : user_dispatchers_) user->dispatcher.StopAndWait(true);
      main_dispatcher_.StopAndWait(true);
    } catch (...) {
      // running_ stays true after a failed join, so a later stop is not turned away as not
      // running.
      joining_ = false;
      throw;
    }
    joining_ = false;
  } else {
    for (const auto& user : user_dispatchers_) user->dispatcher.Stop(force);
    main_dispatcher_.Stop(force);
  }
  running_ = false;
}

void ScaleTestAsioKovaProvider::impl::timeout_(const boost::weak_ptr<impl>& self) {
  boost::shared_ptr<impl> locked = self.lock();
  if (!locked) return;
  KOVA_CORE_LOG(log_level::kInfo).put("ScaleTestAsioKovaProvider: run timeout");
  // This runs on the main dispatcher: a thread joining it under the mutex stops it anyway. The
  // stop happens under the lock won here, so no joiner can slip in and wait for this thread.
  boost::unique_lock<boost::mutex> lock(locked->mutex_, boost::defer_lock);
  // Polls instead of blocking, so that joining_ is looked at again after every failed try; a
  // blocking lock could not notice a join that began in the meantime.
  while (!lock.try_lock()) {
    if (locked->joining_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Does not wait: this thread belongs to the main dispatcher and would be waiting for itself.
  locked->stop_locked(true, false);
}

// ---------------------------------------------------------------------------------------------
// ScaleTestAsioKovaProvider

ScaleTestAsioKovaProvider::ScaleTestAsioKovaProvider(const Options& options)
    : ScaleTestAsioKovaProvider(options, kEmptyConfig) {}

ScaleTestAsioKovaProvider::ScaleTestAsioKovaProvider(const Options& options, const boost::property_tree::ptree& config) {
  KOVA_CORE_LOG(log_level::kDebug).put("ScaleTestAsioKovaProvider: initializing...");
  impl_.reset(new impl(options, config));
  KOVA_CORE_LOG(log_level::kInfo).put("ScaleTestAsioKovaProvider: successfully initialized");
}

ScaleTestAsioKovaProvider::ScaleTestAsioKovaProvider(const boost::property_tree::ptree& config)
    : ScaleTestAsioKovaProvider(Options{nullptr}, config) {}

ScaleTestAsioKovaProvider::~ScaleTestAsioKovaProvider() { impl_.reset(); }

kova::AsioDispatcher& ScaleTestAsioKovaProvider::dispatcher() { return impl_->main_dispatcher_; }
kova::AsioTimerFactory& ScaleTestAsioKovaProvider::timers() { return impl_->main_timers_; }
kova::metrics::MetricRegistry& ScaleTestAsioKovaProvider::metrics() { return impl_->metrics_; }
kova::net::NetProvider& ScaleTestAsioKovaProvider::net() { return *impl_->net_; }

void ScaleTestAsioKovaProvider::CreateDispatchers(unsigned long count, const boost::property_tree::ptree& config) {
  impl_->CreateDispatchers(count, config);
}
ScaleTestAsioKovaProvider::RpcPackage ScaleTestAsioKovaProvider::CreateRpcPackage() {
  return impl_->CreateRpcPackage();
}
void ScaleTestAsioKovaProvider::BindSecurityContext(const std::string& id,
                                                    boost::intrusive_ptr<kova::net::NetSecurityContext> context) {
  impl_->BindSecurityContext(id, context);
}
void ScaleTestAsioKovaProvider::Run(unsigned long threads) { impl_->run(false, threads, std::chrono::milliseconds(0)); }
void ScaleTestAsioKovaProvider::RunFor(std::chrono::milliseconds timeout, unsigned long threads) {
  impl_->run(false, threads, timeout);
}
void ScaleTestAsioKovaProvider::RunAsync(unsigned long threads) {
  impl_->run(true, threads, std::chrono::milliseconds(0));
}
// Asks the dispatchers to stop without joining their threads, as the timeout handler does;
// StopAndWait below joins them.
void ScaleTestAsioKovaProvider::Stop(bool force) { impl_->stop(force, false); }
void ScaleTestAsioKovaProvider::StopAndWait(bool force) { impl_->stop(force, true); }

}  // namespace kova

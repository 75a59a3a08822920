/*
 * Keeps a connection to one endpoint: asks the transport for it, backs off and retries when an
 * attempt fails and, if the reconnect policy says so, starts again after a close. Dispatcher
 * tasks, transport answers, timer callbacks and close notices enter through static functions that
 * first lock a weak pointer, so they can arrive after the keeper is gone. Those that change state
 * then take mutex_ and call the matching member, which moves state_ among IDLE, CONNECTING,
 * CONNECTED, WAITING and FAILED. User callbacks are posted to the user dispatcher rather than
 * called directly.
 */
#include "rpc/connection_keeper.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <boost/asio/ssl/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/string_format.h"
#include "rpc/error.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

// Must be owned by a shared_ptr, as the ConnectionKeeper constructor arranges: the callbacks are
// bound to weak_from_this(), which would be empty otherwise and make each of them see a destroyed
// keeper.
class ConnectionKeeper::impl : public boost::enable_shared_from_this<ConnectionKeeper::impl> {
 public:
  static std::atomic<uint32_t> ID;

  impl(const kova::net::Endpoint& endpoint, const kova::RetryPolicy& retry_policy,
       const ReconnectPolicy& reconnect_policy, const kova::net::ConnectionOptions& net_options,
       const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_callback,
       const CloseCallback& close_callback, const FailureCallback& failure_callback, const RpcInternals& internals)
      : internals_(internals),
        id_(ID.fetch_add(1, std::memory_order_relaxed)),
        endpoint_(endpoint),
        name_(kova::string_format("ConnectionKeeper[%u %s]", id_, endpoint.uri.c_str())),
        net_options_(net_options),
        rpc_options_(rpc_options),
        retry_policy_(retry_policy),
        reconnect_policy_(reconnect_policy),
        connect_callback_(connect_callback),
        close_callback_(close_callback),
        failure_callback_(failure_callback) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s created with %s", name_.c_str(), retry_policy_.ToString().c_str());
  }

  ~impl() {
    try {
      {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (connection_) {
          connection_->RegisterOnClose(boost::function<void(CloseReason)>());
          // The close is posted rather than made here under mutex_, and the bound shared_ptr keeps
          // the connection alive until the task has run. Clearing connection_ next leaves Reset()
          // only the state, the retry policy and the timer to deal with.
          internals_.internal_dispatcher.Post(boost::bind(&impl::ReleaseConnection, connection_, name_));
          connection_.reset();
        }
        Reset();
      }
      KOVA_RPC_LOG(log_level::kDebug).put("%s destroyed", name_.c_str());
    } catch (const std::exception& e) {
      // An exception leaving a destructor would normally end the process through std::terminate;
      // catching it here gets it logged before the abort.
      KOVA_RPC_LOG(log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s: %s", "~impl", e.what());
      std::abort();
    } catch (...) {
      KOVA_RPC_LOG(log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s", "~impl");
      std::abort();
    }
  }

  const std::string& name() const { return name_; }

  State state() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return state_;
  }

  void Connect() {
    KOVA_RPC_LOG(log_level::kDebug).put("%s posting ConnectImpl", name_.c_str());
    // Binding a weak pointer lets the keeper be destroyed while the task is still queued. The name
    // travels as a copy because the task logs it even when the keeper no longer exists.
    internals_.internal_dispatcher.Post(boost::bind(&impl::ConnectImpl_, weak_from_this(), name_));
  }

  static void ConnectImpl_(const boost::weak_ptr<impl>& weak, const std::string& name) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s was destroyed before connect impl had a chance to run", name.c_str());
      return;
    }
    boost::lock_guard<boost::mutex> lock(self->mutex_);
    self->ConnectImpl();
  }

  static void ConnectHandler_(const boost::weak_ptr<impl>& weak, const std::string& name,
                              const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      if (connection) {
        KOVA_RPC_LOG(log_level::kWarning)
            .put("%s was destroyed before connect handler, closing connection id:%u", name.c_str(), connection->id());
        // No Unretain goes with this Close, because the matching Retain is made only in
        // ConnectHandler, which did not run.
        connection->Close(CLOSE_REASON_CLOSED_BY_USER);
      } else {
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s was destroyed before connect handler, error:%i-%s", name.c_str(), error.value(),
                 error.message().c_str());
      }
      return;
    }
    boost::lock_guard<boost::mutex> lock(self->mutex_);
    self->ConnectHandler(error, connection);
  }

  static void TimerCallback_(const boost::weak_ptr<impl>& weak, const std::string& name) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s was destroyed before TimerCallback had a chance to run", name.c_str());
      return;
    }
    boost::shared_ptr<kova::Timer> fired;  // dropped after the mutex
    boost::lock_guard<boost::mutex> lock(self->mutex_);
    self->TimerCallback();
    // Taken out only after TimerCallback, which treats an empty timer_ as a cancelled wait.
    fired.swap(self->timer_);
  }

  // Runs on the thread that closes the connection; reads only fields fixed at construction.
  static void OnClose_(const boost::weak_ptr<impl>& weak, const std::string& name, CloseReason reason) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s was destroyed before OnClose_ was called", name.c_str());
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("%s posting ReconnectMaybe_", name.c_str());
    // The reset and the reconnect are left to a task because they need mutex_, which this function
    // never takes. The user's close callback goes to the other dispatcher, so nothing here orders
    // it against the reconnect.
    self->internals_.internal_dispatcher.Post(boost::bind(&impl::ReconnectMaybe_, weak, name));
    if (self->close_callback_) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s posting close into user dispatcher", name.c_str());
      self->internals_.user_dispatcher.Post(boost::bind(self->close_callback_, self->endpoint_, reason));
    }
  }

  static void ReconnectMaybe_(const boost::weak_ptr<impl>& weak, const std::string& name) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s was destroyed before ReconnectMaybe_ had a chance to run", name.c_str());
      return;
    }
    boost::lock_guard<boost::mutex> lock(self->mutex_);
    self->ReconnectMaybe();
  }

  static void ReleaseConnection(const boost::shared_ptr<Connection>& connection, const std::string& name) {
    KOVA_RPC_LOG(log_level::kInfo)
        .put("%s closing and releasing connection cid:%u", name.c_str(), connection->id());
    // Closing comes before Unretain: if this is the last Unretain, ScheduleClose then meets a
    // closed connection and returns an empty handle instead of arming a deferred close.
    connection->Close(CLOSE_REASON_CLOSED_BY_USER);
    connection->Unretain();
  }

 private:
  bool Reconnects() const { return reconnect_policy_.GetBehavior() == ReconnectPolicy::RECONNECT; }

  void ConnectImpl() {
    // Runs with mutex_ held. IDLE and FAILED take the default branch, so Connect() can start again
    // after the keeper has given up; only WAITING and CONNECTING turn the request away.
    switch (state_) {
      case WAITING:
        KOVA_RPC_LOG(log_level::kWarning)
            .put("%s is waiting for the backoff timer to expire. Ignoring this connection request", name_.c_str());
        return;
      case CONNECTING:
        KOVA_RPC_LOG(log_level::kWarning)
            .put("%s is already trying to connect. Ignoring this extra connection request", name_.c_str());
        return;
      case CONNECTED:
        KOVA_RPC_LOG(log_level::kWarning)
            .put("%s already has (potentially broken) connection. Closing the current one and will be opening a new "
                 "one",
                 name_.c_str());
        Reset();
        break;
      default:
        break;
    }
    state_ = CONNECTING;
    KOVA_RPC_LOG(log_level::kInfo).put("%s attempting connection", name_.c_str());
    RequestConnection();
  }

  void RequestConnection() {
    // Called with mutex_ held, and ConnectHandler_ locks the same non-recursive mutex, so the
    // transport must deliver its answer after this call has returned or from another thread. The
    // answer is ignored unless state_ is still CONNECTING, which is why both callers set that
    // state first.
    internals_.transport.GetConnection(endpoint_, net_options_, rpc_options_,
                                       boost::bind(&impl::ConnectHandler_, weak_from_this(), name_,
                                                   boost::placeholders::_1, boost::placeholders::_2));
  }

  void ConnectHandler(const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection) {
    if (state_ != CONNECTING) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s is in the wrong state (%d), ignoring connect callback", name_.c_str(), static_cast<int>(state_));
      // Neither held nor closed: it may be the registered connection other stubs use, and one
      // nobody retains closes itself through its deferred close.
      return;
    }
    if (error || !connection) {
      // A null connection without an error still counts as a failure and is given a code of its
      // own, so that GiveUp has something to log and classify.
      const boost::system::error_code failure = error ? error : error::make_error_code(error::Unknown);
      const long delay = static_cast<long>(retry_policy_.NextDelay().count());
      // A negative delay means that the policy allows no further attempt; 0 is a valid delay and
      // still goes through the timer.
      if (delay >= 0) {
        Schedule(delay, false);
      } else {
        GiveUp(failure);
      }
      return;
    }
    KOVA_RPC_LOG(log_level::kInfo).put("%s established connection cid:%u", name_.c_str(), connection->id());
    state_ = CONNECTED;
    connection_ = connection;
    // Cancels a deferred close that may be pending on the connection. Reset() or ReleaseConnection
    // makes the one matching Unretain.
    connection_->Retain();
    // Each close after an established connection starts the reconnect back-off afresh.
    reconnect_policy_.ResetRetryPolicy();
    // With no reconnect wanted and no close callback, nobody needs the close notice and no handler
    // is registered. The keeper then stays CONNECTED even after the connection closes, until the
    // next Connect() replaces it.
    if (!Reconnects() && !close_callback_) {
      PostUserConnectHandler();
      return;
    }
    if (connection_->RegisterOnClose(
            boost::bind(&impl::OnClose_, weak_from_this(), name_, boost::placeholders::_1))) {
      PostUserConnectHandler();
      return;
    }
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s failed to register an OnClose callback: discarding connection in bad state", name_.c_str());
    // Closes the connection and undoes the Retain made above, so the keeper holds nothing while it
    // waits for the next attempt.
    Reset();
    const long delay = static_cast<long>(retry_policy_.NextDelay().count());
    if (delay >= 0) {
      Schedule(delay, false);
    } else {
      // There is no transport error to report here: the default code has value 0 in the system
      // category, which Classify turns into OTHER_ERROR.
      GiveUp(boost::system::error_code());
    }
  }

  void Schedule(long delay_ms, bool reconnect) {
    state_ = WAITING;
    KOVA_RPC_LOG(log_level::kInfo)
        .put(reconnect ? "%s scheduling reconnection attempt in %li ms" : "%s scheduling connection attempt in %li ms",
             name_.c_str(), delay_ms);
    // The policies count in milliseconds and the timer service takes nanoseconds: 250 becomes
    // 250000000. The caller holds mutex_, so even a timer that fires at once finds timer_ already
    // set when its callback gets the lock.
    timer_ = internals_.timers.Schedule(std::chrono::nanoseconds(delay_ms * 1000000L),
                                        boost::bind(&impl::TimerCallback_, weak_from_this(), name_));
  }

  void TimerCallback() {
    // Reset() may have run while this callback waited for mutex_. It leaves state_ at IDLE and
    // timer_ empty, so the late callback does nothing instead of starting an unwanted attempt.
    if (state_ == WAITING && timer_) {
      state_ = CONNECTING;
      KOVA_RPC_LOG(log_level::kInfo).put("%s attempting connection from timer callback", name_.c_str());
      RequestConnection();
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("%s is in the wrong state, ignoring timer callback", name_.c_str());
  }

  void GiveUp(const boost::system::error_code& error) {
    state_ = FAILED;
    KOVA_RPC_LOG(log_level::kInfo)
        .put("%s keeper state failed with error code %i-%s category %s", name_.c_str(), error.value(),
             error.message().c_str(), error.category().name());
    KOVA_RPC_LOG(log_level::kInfo)
        .put("%s maximum number of connection attempt reached, not retrying", name_.c_str());
    PostUserFailureHandler(Classify(error));
  }

  void ReconnectMaybe() {
    KOVA_RPC_LOG(log_level::kInfo)
        .put("%s resetting connection, will %sreconnect", name_.c_str(), Reconnects() ? "" : "NOT ");
    // Done even when no reconnect follows, so that the closed connection is released and the state
    // returns to IDLE.
    Reset();
    if (!Reconnects()) return;
    state_ = WAITING;
    // This delay comes from the reconnect policy. Should the attempt it leads to fail,
    // ConnectHandler takes the following delays from retry_policy_, which Reset() has just
    // restarted.
    const long delay = reconnect_policy_.NextRetryPolicyDelay();
    if (delay < 0) {
      state_ = FAILED;
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s maximum number of reconnection attempts reached, not retrying", name_.c_str());
      PostUserFailureHandler(OTHER_ERROR);
      return;
    }
    Schedule(delay, true);
  }

  // Returns the keeper to IDLE with no timer and no connection, and restarts the retry back-off.
  // The caller holds mutex_; calling it with nothing held is harmless.
  void Reset() {
    state_ = IDLE;
    retry_policy_.Reset();
    timer_.reset();
    if (connection_) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s closing and releasing connection cid:%u", name_.c_str(), connection_->id());
      // The empty handler replaces OnClose_ before the Close below. Otherwise the keeper's own
      // close would come back as a close notice, reaching the user's callback and posting another
      // ReconnectMaybe_.
      connection_->RegisterOnClose(boost::function<void(CloseReason)>());
      connection_->Close(CLOSE_REASON_CLOSED_BY_USER);
      connection_->Unretain();
      connection_.reset();
    }
  }

  void PostUserConnectHandler() {
    if (!connect_callback_) return;
    KOVA_RPC_LOG(log_level::kDebug).put("%s posting connect handler onto user dispatcher", name_.c_str());
    // The info is read now, while connection_ is certainly set; the task carries this snapshot and
    // does not touch the keeper.
    internals_.user_dispatcher.Post(boost::bind(connect_callback_, connection_->GetInfo()));
  }

  void PostUserFailureHandler(FailureReason reason) {
    if (!failure_callback_) return;
    KOVA_RPC_LOG(log_level::kDebug).put("%s posting failure handler onto user dispatcher", name_.c_str());
    internals_.user_dispatcher.Post(boost::bind(failure_callback_, reason));
  }

  const RpcInternals internals_;
  // Must stay declared before name_, whose initializer reads it: members are initialized in
  // declaration order.
  const uint32_t id_;
  const kova::net::Endpoint endpoint_;
  const std::string name_;
  const kova::net::ConnectionOptions net_options_;
  const RpcConnectionOptions rpc_options_;
  kova::RetryPolicy retry_policy_;
  ReconnectPolicy reconnect_policy_;
  const ConnectCallback connect_callback_;
  const CloseCallback close_callback_;
  const FailureCallback failure_callback_;
  State state_ = IDLE;
  // Set only while state_ is CONNECTED, and then carries one Retain.
  boost::shared_ptr<Connection> connection_;
  // The pending back-off timer of the WAITING state; dropping the handle gives up the wait.
  boost::shared_ptr<kova::Timer> timer_;
  // Guards state_, connection_, timer_ and both policies. It is not recursive, so the private
  // members, which run with it held, must not call state() or the static entry functions that lock
  // it.
  mutable boost::mutex mutex_;
};

// Only uniqueness matters for these log ids, so relaxed increments are enough. The first keeper
// gets 0.
std::atomic<uint32_t> ConnectionKeeper::impl::ID{0};

// Only builds the keeper in state IDLE; nothing is requested from the transport until Connect().
ConnectionKeeper::ConnectionKeeper(const kova::net::Endpoint& endpoint, const kova::RetryPolicy& retry_policy,
                                   const ReconnectPolicy& reconnect_policy,
                                   const kova::net::ConnectionOptions& net_options,
                                   const RpcConnectionOptions& rpc_options, const ConnectCallback& connect_callback,
                                   const CloseCallback& close_callback, const FailureCallback& failure_callback,
                                   const RpcInternals& internals)
    : impl_(boost::make_shared<impl>(endpoint, retry_policy, reconnect_policy, net_options, rpc_options,
                                     connect_callback, close_callback, failure_callback, internals)) {}

void ConnectionKeeper::Connect() { impl_->Connect(); }

std::string ConnectionKeeper::ToString() const { return impl_->name(); }

ConnectionKeeper::State ConnectionKeeper::GetState() const { return impl_->state(); }

ConnectionKeeper::FailureReason ConnectionKeeper::Classify(const boost::system::error_code& error) {
  const boost::system::error_category& category = error.category();
  if (category == boost::system::generic_category() || category == boost::system::system_category()) {
    static const FailureReason kByValue[] = {TIMED_OUT, CONNECTION_REFUSED, OTHER_ERROR, HOST_UNREACHABLE};
    // Maps 110 to index 0 and 113 to index 3, so 111 gives CONNECTION_REFUSED and 112 gives
    // OTHER_ERROR. Smaller values, 0 included, give a negative index and also end as OTHER_ERROR.
    const int index = error.value() - 110;
    return index >= 0 && index < 4 ? kByValue[index] : OTHER_ERROR;
  }
  if (category == boost::asio::error::get_ssl_category()) {
    const int value = error.value();
    // The reason is only part of the packed SSL error: the low 23 bits, or the low 31 when the
    // value is negative. For example, 0x0A000086 masked with 0x7fffff leaves 0x86, which is 134,
    // so it counts as CERTIFICATE_VERIFY_FAILED.
    const unsigned long reason =
        value < 0 ? (static_cast<unsigned long>(value) & 0x7fffffffUL) : (static_cast<unsigned long>(value) & 0x7fffffUL);
    if (reason == 134) return CERTIFICATE_VERIFY_FAILED;
    if (reason == 1046) return CERTIFICATE_REJECTED_BY_PEER;
    return TLS_ERROR;
  }
  return OTHER_ERROR;
}

const char* FailureReasonToCStr(ConnectionKeeper::FailureReason reason) {
  switch (reason) {
    case ConnectionKeeper::TIMED_OUT:
      return "TIMED_OUT";
    case ConnectionKeeper::CONNECTION_REFUSED:
      return "CONNECTION_REFUSED";
    case ConnectionKeeper::CERTIFICATE_REJECTED_BY_PEER:
      return "CERTIFICATE_REJECTED_BY_PEER";
    case ConnectionKeeper::CERTIFICATE_VERIFY_FAILED:
      return "CERTIFICATE_VERIFY_FAILED";
    case ConnectionKeeper::HOST_UNREACHABLE:
      return "HOST_UNREACHABLE";
    case ConnectionKeeper::TLS_ERROR:
      return "TLS_ERROR";
    case ConnectionKeeper::OTHER_ERROR:
      return "OTHER_ERROR";
  }
  // Reached only for a value that is none of the enumerators, so the result is never null.
  return "<FailureReason::INVALID>";
}

}  // namespace rpc
}  // namespace kova

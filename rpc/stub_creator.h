// kova::rpc::StubFactory::StubCreator<Stub>: one creation of one typed stub (included by
// stub_factory.h; use StubFactory::CreateStub unless the creation must be started by hand).
// Started by hand, it is made with boost::make_shared and started under its own lock:
//   auto creator = boost::make_shared<StubFactory::StubCreator<Stub>>(name, endpoint, context,
//       retry, timeout_ms, factory, options, factory.timer_factory());
//   boost::lock_guard<boost::mutex> lock(creator->mutex());
//   creator->SetCallback(cb); creator->ScheduleTimeoutTimer(); creator->DoRequestChannel();
// The callback is posted exactly once to the factory's dispatcher. A time-out drops a scheduled
// retry; an attempt already in flight then ends quietly (a late channel is closed with 9).
// Threads: every operation but the constructor and destructor runs with mutex() held (the
// trampolines and OnChannel take it); results arrive on the transport's, the channel
// scheduler's and the timer factory's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/retry_policy.h"
#include "common/string_format.h"
#include "common/timer.h"
#include "net/endpoint.h"
#include "rpc/close_reason.h"
#include "rpc/context.h"
#include "rpc/log.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_options.h"

namespace kova {
namespace rpc {

template <class Stub>
class StubFactory::StubCreator : public boost::enable_shared_from_this<StubFactory::StubCreator<Stub>> {
 public:
  typedef boost::function<void(const boost::optional<Stub>&, StubCreationStatus)> Callback;

  StubCreator(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
              const kova::RetryPolicy& retry_policy, int64_t timeout_ms, StubFactory& factory,
              const RpcChannelOptions& options, kova::TimerFactory& timers)
      : factory_(factory),
        timers_(timers),
        name_(kova::string_format("RpcStubCreator[%s, %s, %s]", Stub::service_short_name(), endpoint.c_str(),
                                  client_name.c_str())),
        client_name_(client_name),
        endpoint_(endpoint),
        context_(context),
        retry_policy_(retry_policy),
        timeout_ms_(timeout_ms),
        options_(options) {}

  ~StubCreator() {
    try {
      boost::lock_guard<boost::mutex> lock(mutex_);
      channel_.reset();
      retry_timer_.reset();
      timeout_timer_.reset();
      callback_.clear();
    } catch (const std::exception& e) {
      detail::AbortInStubCreatorDestructor(e.what());
    } catch (...) {
      detail::AbortInStubCreatorDestructor(nullptr);
    }
  }

  StubCreator(const StubCreator&) = delete;
  StubCreator& operator=(const StubCreator&) = delete;

  const std::string& name() const { return name_; }
  boost::mutex& mutex() { return mutex_; }

  // Mutex held.
  void SetCallback(const Callback& callback) { callback_ = callback; }

  // Mutex held. Arms the time-out timer (replacing an earlier one) when the time-out is > 0.
  void ScheduleTimeoutTimer() {
    if (timeout_ms_ > 0) {
      detail::LogStubCreatorMs(kova::log_level::kDebug, "%s Scheduling stub creation timeout of %li ms", name_,
                               static_cast<long>(timeout_ms_));
      timeout_timer_ = timers_.Schedule(
          std::chrono::milliseconds(timeout_ms_),
          boost::bind(&StubCreator::TimeoutReached_, boost::weak_ptr<StubCreator>(this->shared_from_this()), name_));
    } else {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Stub creation timeout is infinite", name_);
    }
  }

  // Mutex held. One attempt; the outcome reaches OnChannel later.
  void DoRequestChannel() {
    detail::LogStubCreator(kova::log_level::kDebug, "%s Requesting new channel", name_);
    net::Endpoint endpoint(endpoint_);
    ChannelCreator::ChannelHandler handler = boost::bind(
        &StubCreator::OnChannel, this->shared_from_this(), boost::placeholders::_1, boost::placeholders::_2);
    boost::shared_ptr<ChannelCreator> channel_creator = boost::make_shared<ChannelCreator>(
        endpoint, Stub::service_full_name(), factory_.channel_factory(), options_, handler);
    channel_creator->Create(factory_.transport());
  }

  // Mutex held, after a failed attempt: true when a retry was scheduled.
  bool RequestChannel() {
    if (factory_.transport().IsShutdown()) {
      detail::LogStubCreator(kova::log_level::kWarning, "%s Transport is shutdown. Not scheduling channel request.",
                             name_);
      return false;
    }
    long delay = static_cast<long>(retry_policy_.NextDelay().count());
    if (delay < 0) {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Maximum number of attempts reached", name_);
      return false;
    }
    detail::LogStubCreatorMs(kova::log_level::kDebug, "%s Scheduling channel request in %li ms", name_, delay);
    retry_timer_ = timers_.Schedule(std::chrono::milliseconds(delay),
                                    boost::bind(&StubCreator::RequestRpcChannel, this->shared_from_this()));
    return true;
  }

  // Takes the mutex; the retry timer's step.
  void RequestRpcChannel() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The fired timer's callback holds this creator: let it go.
    boost::shared_ptr<kova::Timer> fired;
    fired.swap(retry_timer_);
    if (timed_out_) return;  // the time-out dropped this retry; it fired anyway
    DoRequestChannel();
  }

  // Takes the mutex; the outcome of one attempt.
  void OnChannel(const boost::system::error_code& error, const boost::shared_ptr<RpcChannel>& channel) {
    detail::LogStubCreatorStatus(name_, error);
    boost::lock_guard<boost::mutex> lock(mutex_);
    done_ = true;
    if (!error && channel) {
      channel_ = channel;
      timeout_timer_.reset();
    }
    if (timed_out_) {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Ignoring channel callback - already timed out", name_);
      if (channel_) {
        boost::shared_ptr<RpcChannel> late;
        late.swap(channel_);
        detail::CloseLateChannel(name_, late, "%s Close Channel - Active handler invoked after stub timeout");
      }
      return;
    }
    if (error || !channel) {
      done_ = false;
      if (RequestChannel()) return;
      done_ = true;
      PostCallback(boost::none, STUB_NOT_CREATED);
      return;
    }
    boost::shared_ptr<RpcChannel> taken;
    taken.swap(channel_);
    PostCallback(Stub(client_name_, endpoint_, context_, taken), STUB_CREATED);
  }

  // Mutex held. Posts the callback (once: it is moved out) to the factory's dispatcher.
  void PostCallback(const boost::optional<Stub>& stub, StubCreationStatus status) {
    detail::LogStubCreator(kova::log_level::kDebug,
                           status == STUB_CREATED ? "%s Successfully created stub" : "%s Failed to create stub in time",
                           name_);
    Callback callback;
    callback.swap(callback_);
    // Nothing to call: the creation was started without a callback.
    if (callback.empty()) return;
    factory_.dispatcher().Post(boost::bind(&StubCreator::Deliver, callback, stub, status));
  }

  static void TimeoutReached_(const boost::weak_ptr<StubCreator>& weak, const std::string& name) {
    boost::shared_ptr<StubCreator> self = weak.lock();
    if (!self) {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Ignoring timeout callback - already destroyed", name);
      return;
    }
    self->TimeoutReached();
  }

  static void RequestRpcChannelW(const boost::weak_ptr<StubCreator>& weak, const std::string& name) {
    boost::shared_ptr<StubCreator> self = weak.lock();
    if (!self) {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Ignoring channel request callback - already destroyed",
                             name);
      return;
    }
    self->RequestRpcChannel();
  }

  static void OnChannel_(const boost::weak_ptr<StubCreator>& weak, const std::string& name,
                         const boost::system::error_code& error, const boost::shared_ptr<RpcChannel>& channel) {
    boost::shared_ptr<StubCreator> self = weak.lock();
    if (!self) {
      detail::LogStubCreator(kova::log_level::kDebug, "%s Ignoring channel callback - already destroyed", name);
      if (channel) {
        detail::CloseLateChannel(name, channel, "%s Close Channel - Active handler invoked after stub creator destroyed");
      }
      return;
    }
    self->OnChannel(error, channel);
  }

 private:
  void TimeoutReached() {
    detail::LogStubCreatorMs(kova::log_level::kDebug, "%s Timeout reached (%li ms)", name_,
                             static_cast<long>(timeout_ms_));
    boost::shared_ptr<kova::Timer> dropped;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      timed_out_ = true;
      if (done_) {
        detail::LogStubCreator(kova::log_level::kDebug, "%s Ignoring timeout callback - already done", name_);
        return;
      }
      // A retry after the failure was reported would only open a channel to close it again.
      dropped.swap(retry_timer_);
      timeout_timer_.reset();
      PostCallback(boost::none, STUB_NOT_CREATED);
    }
    // `dropped` (whose callback may hold the last reference to this creator) goes after unlocking.
  }

  static void Deliver(const Callback& callback, const boost::optional<Stub>& stub, StubCreationStatus status) {
    callback(stub, status);
  }

  StubFactory& factory_;
  kova::TimerFactory& timers_;
  boost::mutex mutex_;
  const std::string name_;
  const std::string client_name_;
  const std::string endpoint_;
  const ClientContext context_;
  kova::RetryPolicy retry_policy_;
  const int64_t timeout_ms_;
  Callback callback_;
  bool timed_out_ = false;
  boost::shared_ptr<kova::Timer> retry_timer_;
  boost::shared_ptr<kova::Timer> timeout_timer_;
  bool done_ = false;
  boost::shared_ptr<RpcChannel> channel_;
  const RpcChannelOptions options_;
};

}  // namespace rpc
}  // namespace kova

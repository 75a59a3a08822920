// kova::rpc::StubFactory: asynchronous creation of typed client stubs. CreateStub asks the
// transport for a connection to the endpoint (a network endpoint, "kova://" + endpoint id or
// "service://" + service name), opens a client channel for the stub's service on it, retries
// failed attempts after the retry policy's delays until its optional time-out, and posts the
// callback exactly once: the stub with STUB_CREATED, or no stub with STUB_NOT_CREATED.
//   factory.CreateStub<EchoTest::Stub>("client", "tcp://127.0.0.1:5000", ClientContext(),
//       RetryPolicy(), 5000, RpcChannelOptions(), on_stub);
// Failures: only through the callback's status; nothing throws but allocation.
// Threads: any thread. Callbacks are posted to the factory's dispatcher, never run inside
// CreateStub or under a creator's lock. The transport, channel factory, dispatcher and timer
// factory must outlive the factory and every creator. Lock order: a creator's mutex before the
// transport's lock.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "common/retry_policy.h"
#include "common/timer.h"
#include "net/endpoint.h"
#include "rpc/channel_factory.h"
#include "rpc/connection.h"
#include "rpc/context.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

enum StubCreationStatus : uint32_t {
  STUB_CREATED = 0,      // the optional stub holds the stub
  STUB_NOT_CREATED = 1,  // time-out, attempts used up, transport shut down
};

class StubFactory {
 public:
  template <class Stub>
  class StubCreator;
  class ChannelCreator;

  StubFactory(TransportInterface& transport, ChannelFactory& channel_factory, kova::Dispatcher& dispatcher,
              kova::TimerFactory& timers);
  StubFactory(const StubFactory&) = delete;
  StubFactory& operator=(const StubFactory&) = delete;

  // Starts one creation; `timeout_ms` <= 0 means none. Nobody needs to keep the creator: its
  // pending work keeps it alive until the callback is posted.
  template <class Stub>
  void CreateStub(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
                  const kova::RetryPolicy& retry_policy, int64_t timeout_ms, const RpcChannelOptions& options,
                  const boost::function<void(const boost::optional<Stub>&, StubCreationStatus)>& callback);

  TransportInterface& transport() const { return transport_; }
  ChannelFactory& channel_factory() const { return channel_factory_; }
  kova::Dispatcher& dispatcher() const { return dispatcher_; }
  // The timer factory creators run their retry and time-out timers on (also for creators
  // started by their users).
  kova::TimerFactory& timer_factory() const { return timers_; }

 private:
  TransportInterface& transport_;
  ChannelFactory& channel_factory_;
  kova::Dispatcher& dispatcher_;
  kova::TimerFactory& timers_;
};

// One attempt at a channel: a connection from the transport, then a client channel opened on it.
class StubFactory::ChannelCreator : public boost::enable_shared_from_this<StubFactory::ChannelCreator> {
 public:
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcChannel>&)>
      ChannelHandler;

  ChannelCreator(const net::Endpoint& endpoint, const std::string& service, ChannelFactory& channel_factory,
                 const RpcChannelOptions& options, const ChannelHandler& handler);

  // Asks `transport` for the connection; the handler gets the outcome later (exactly once).
  void Create(TransportInterface& transport);
  // A connection failure, EOPNOTSUPP when the connection refuses the stream's receive window,
  // or the channel's open outcome.
  void ConnectHandler(const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection);

 private:
  ChannelFactory& channel_factory_;
  const net::Endpoint endpoint_;
  const std::string service_;
  const RpcChannelOptions options_;
  const ChannelHandler handler_;
};

namespace detail {
// Shared by every creator instantiation (kept out of the template).
void LogStubCreator(int level, const char* format, const std::string& name);
void LogStubCreatorMs(int level, const char* format, const std::string& name, long ms);
void LogStubCreatorStatus(const std::string& name, const boost::system::error_code& error);
void CloseLateChannel(const std::string& name, const boost::shared_ptr<RpcChannel>& channel, const char* why);
[[noreturn]] void AbortInStubCreatorDestructor(const char* what);
}  // namespace detail

}  // namespace rpc
}  // namespace kova

#include "rpc/stub_creator.h"

namespace kova {
namespace rpc {

template <class Stub>
void StubFactory::CreateStub(const std::string& client_name, const std::string& endpoint,
                             const ClientContext& context, const kova::RetryPolicy& retry_policy, int64_t timeout_ms,
                             const RpcChannelOptions& options,
                             const boost::function<void(const boost::optional<Stub>&, StubCreationStatus)>& callback) {
  boost::shared_ptr<StubCreator<Stub>> creator = boost::make_shared<StubCreator<Stub>>(
      client_name, endpoint, context, retry_policy, timeout_ms, *this, options, timers_);
  detail::LogStubCreator(kova::log_level::kDebug, "%s Initiating stub creation", creator->name());
  boost::lock_guard<boost::mutex> lock(creator->mutex());
  creator->SetCallback(callback);
  creator->ScheduleTimeoutTimer();
  creator->DoRequestChannel();
}

}  // namespace rpc
}  // namespace kova

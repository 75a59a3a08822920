/*
 * Turns the transport's asynchronous connect and open into one blocking OpenChannel call. The
 * steps run in callbacks that share a heap-held ChannelOutcome with the caller, which waits on its
 * future; whichever step ends the request first sets it. The constructor keeps raw pointers to
 * parts the provider owns.
 */
#include "testing/rpc/rpc_test_stack.h"

#include <cerrno>
#include <future>
#include <mutex>

#include <boost/make_shared.hpp>

#include "rpc/flowcontrol.h"

namespace kova {
namespace testing {
namespace {

// The first outcome of one channel request; later ones are dropped.
struct ChannelOutcome {
  void Set(const boost::system::error_code& error, const boost::shared_ptr<rpc::RpcChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex);
    // A second set_value on a promise throws, so the flag has to be checked under the same lock
    // that sets it.
    if (done) return;
    done = true;
    promise.set_value(std::make_pair(error, channel));
  }
  std::mutex mutex;
  bool done = false;
  std::promise<std::pair<boost::system::error_code, boost::shared_ptr<rpc::RpcChannel>>> promise;
};

}  // namespace

// The provider comes from the base class, so it exists before these pointers are taken from it.
RpcTestStack::RpcTestStack(unsigned)
    : transport(&provider->rpc_transport()),
      registry(&provider->registry()),
      channel_factory(&provider->channel_factory()) {}

boost::shared_ptr<rpc::RpcChannel> RpcTestStack::OpenChannel(const std::string& endpoint, const std::string& service,
                                                             const rpc::RpcChannelOptions& options,
                                                             boost::system::error_code* error,
                                                             std::chrono::milliseconds timeout) {
  auto outcome = std::make_shared<ChannelOutcome>();
  auto result = outcome->promise.get_future();
  // Copied to a local so the lambda does not capture this, and a late callback does not reach into
  // the stack object for it.
  rpc::ChannelFactory* factory = channel_factory;
  transport->GetConnection(
      net::Endpoint(endpoint),
      [outcome, factory, endpoint, service, options](const boost::system::error_code& connect_error,
                                                     const boost::shared_ptr<rpc::Connection>& connection) {
        if (connect_error || !connection) {
          // A null connection without an error would otherwise read as success, so it becomes
          // ENOTCONN.
          outcome->Set(connect_error ? connect_error : boost::system::error_code(ENOTCONN, boost::system::generic_category()),
                       nullptr);
          return;
        }
        if (!rpc::flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options.flow_control.max_rx_window)) {
          outcome->Set(boost::system::error_code(EOPNOTSUPP, boost::system::generic_category()), nullptr);
          return;
        }
        boost::shared_ptr<rpc::RpcChannel> channel = factory->NewClientChannel(endpoint, service, connection, options);
        channel->Open([outcome](const boost::system::error_code& open_error,
                                const boost::shared_ptr<rpc::RpcChannel>& opened) { outcome->Set(open_error, opened); });
      });
  boost::system::error_code failure;
  boost::shared_ptr<rpc::RpcChannel> channel;
  // A timeout does not cancel the request; a later Set still lands in the shared outcome, where
  // nobody reads it.
  if (result.wait_for(timeout) != std::future_status::ready) {
    failure = boost::system::error_code(ETIMEDOUT, boost::system::generic_category());
  } else {
    auto value = result.get();
    failure = value.first;
    if (!failure) channel = value.second;
  }
  // Written on success too, which clears an old error in the caller's variable.
  if (error) *error = failure;
  return channel;
}

}  // namespace testing
}  // namespace kova

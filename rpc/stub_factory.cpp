/*
 * Makes single attempts at opening a client channel and holds the logging, closing and abort
 * helpers that stub creators share. Create hands ConnectHandler to the transport; ConnectHandler
 * checks the connection, builds the channel on it and passes the handler on to Open. Each earlier
 * failure calls the handler with an error and an empty channel pointer, then returns, so Open is
 * reached only while no outcome has been reported.
 */
#include "rpc/stub_factory.h"

#include <cerrno>
#include <cstdlib>

#include <boost/bind/bind.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "rpc/error.h"
#include "rpc/flowcontrol.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

StubFactory::StubFactory(TransportInterface& transport, ChannelFactory& channel_factory, kova::Dispatcher& dispatcher,
                         kova::TimerFactory& timers)
    : transport_(transport), channel_factory_(channel_factory), dispatcher_(dispatcher), timers_(timers) {}

StubFactory::ChannelCreator::ChannelCreator(const net::Endpoint& endpoint, const std::string& service,
                                            ChannelFactory& channel_factory, const RpcChannelOptions& options,
                                            const ChannelHandler& handler)
    : channel_factory_(channel_factory), endpoint_(endpoint), service_(service), options_(options), handler_(handler) {}

void StubFactory::ChannelCreator::Create(TransportInterface& transport) {
  // The bound shared_from_this() keeps this attempt alive for as long as the callback exists, so
  // the caller may drop its pointer. The object must already be owned by a shared_ptr here.
  transport.GetConnection(endpoint_, boost::bind(&ChannelCreator::ConnectHandler, shared_from_this(),
                                                 boost::placeholders::_1, boost::placeholders::_2));
}

void StubFactory::ChannelCreator::ConnectHandler(const boost::system::error_code& error,
                                                 const boost::shared_ptr<Connection>& connection) {
  if (error || !connection) {
    // A missing connection without an error becomes Unknown; passing the empty error code on would
    // look like success with no channel.
    handler_(error ? error : error::make_error_code(error::Unknown), boost::shared_ptr<RpcChannel>());
    return;
  }
  // Checked before the channel is built, so a refused window leaves no channel to close.
  if (!flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options_.flow_control.max_rx_window)) {
    handler_(boost::system::error_code(EOPNOTSUPP, boost::system::generic_category()),
             boost::shared_ptr<RpcChannel>());
    return;
  }
  boost::shared_ptr<RpcChannel> channel;
  try {
    channel = channel_factory_.NewClientChannel(endpoint_.uri, service_, connection, options_);
  } catch (const boost::bad_weak_ptr&) {
    // The registry or the scheduler is gone: the provider is being torn down.
    handler_(error::make_error_code(error::ShutDown), boost::shared_ptr<RpcChannel>());
    return;
  }
  if (!channel) {
    handler_(error::make_error_code(error::Unknown), boost::shared_ptr<RpcChannel>());
    return;
  }
  channel->Open(handler_);
}

namespace detail {

void LogStubCreator(int level, const char* format, const std::string& name) {
  KOVA_RPC_LOG(level).put(format, name.c_str());
}

void LogStubCreatorMs(int level, const char* format, const std::string& name, long ms) {
  KOVA_RPC_LOG(level).put(format, name.c_str(), ms);
}

void LogStubCreatorStatus(const std::string& name, const boost::system::error_code& error) {
  KOVA_RPC_LOG(kova::log_level::kDebug)
      .put("%s Got channel callback with status %i-%s", name.c_str(), error.value(), error.message().c_str());
}

// `why` is itself the format string and receives just the name, so it needs exactly one string
// placeholder. `channel` is dereferenced and must not be null.
void CloseLateChannel(const std::string& name, const boost::shared_ptr<RpcChannel>& channel, const char* why) {
  KOVA_RPC_LOG(kova::log_level::kWarning).put(why, name.c_str());
  channel->Close(CLOSE_REASON_ACK_STREAM_TIMEOUT);
}

void AbortInStubCreatorDestructor(const char* what) {
  // A null `what` selects the message without exception text, since a null pointer must not reach
  // %s.
  if (what) {
    KOVA_RPC_LOG(kova::log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s: %s", "~StubCreator", what);
  } else {
    KOVA_RPC_LOG(kova::log_level::kFatal).tag("errorCode:RPC9999").put("Exception in %s", "~StubCreator");
  }
  std::abort();
}

}  // namespace detail
}  // namespace rpc
}  // namespace kova

// The base of every generated client stub: a cheap handle binding the stub to one open client
// channel (one stream to the service) with the client's name, the endpoint text it was made for
// and a default client context. Copies share one implementation; the stream is closed ("closed
// by user") when the last copy goes. StubEndpoint gives the key stubs of an endpoint are kept
// under.
// Failures: none reported here; calls on a stream that went down end with COMMUNICATION_ERROR.
// Threads: copies may be made, assigned and destroyed from any thread (the mutex guards only
// the handle's pointer, one mutex at a time); the shared implementation is immutable.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/uuid.hpp>

#include "net/endpoint.h"
#include "rpc/close_reason.h"
#include "rpc/context.h"
#include "rpc/rpc_channel.h"

namespace kova {
namespace rpc {

class StubBase {
 public:
  // What all copies share; closes the channel with reason 5 when the last copy lets it go.
  class impl {
   public:
    impl(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
         const boost::shared_ptr<RpcChannel>& channel);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // Installs, through the channel, a close callback that hands `callback` the close reason
    // (an empty one removes the earlier callback and is never called).
    void SetOnStreamDown(const boost::function<void(CloseReason)>& callback);

    const std::string client_name;
    const std::string endpoint;
    const ClientContext context;
    const boost::shared_ptr<RpcChannel> channel;
  };

  // `channel` must be an open client channel, never null.
  StubBase(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
           const boost::shared_ptr<RpcChannel>& channel);
  StubBase(const StubBase& other);
  // Shares `other`'s stream; the stream held before closes when this held its last handle.
  // Takes one mutex at a time, so a = b and b = a on two threads cannot deadlock.
  StubBase& operator=(const StubBase& other);
  virtual ~StubBase();

  const boost::shared_ptr<RpcChannel>& channel() const;
  const ClientContext& context() const;
  boost::uuids::uuid stream_id() const;
  // Runs `callback` once with the close reason when the stream goes down (at once, on the
  // channel's dispatcher, when it already did). Replaces the callback of every copy; an empty
  // one removes it.
  void SetOnStreamDown(const boost::function<void(CloseReason)>& callback);

 private:
  boost::shared_ptr<impl> Get() const;

  mutable boost::mutex mutex_;
  boost::shared_ptr<impl> impl_;
};

// The endpoint stubs of `endpoint` are keyed by: a "kova" endpoint unchanged, any other as
// "kova://" and its remote net endpoint id.
net::Endpoint StubEndpoint(const net::Endpoint& endpoint);

}  // namespace rpc
}  // namespace kova

/*
 * Accepts local TCP connections and pairs each one with its own streaming call to the proxy
 * endpoint. An accept builds a ProxyConnection and a ProxyFrontendStream under one id, files the
 * stream in streams_ and asks the resolver for the stub; the answer finds the stream again by that
 * id and opens the call. From then on the ProxyStream base moves the bytes. The impl's mutex_
 * guards started_ and streams_, and the callbacks given to the transport and the resolver hold
 * only a weak_ptr, so they may arrive after the frontend is gone.
 */
#include "proxy/proxy_frontend.h"

#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "common/string_format.h"
#include "net/connection_options.h"
#include "proxy/log.h"
#include "proxy/proxy_connection.h"

namespace kova {
namespace proxy {

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;

std::atomic<uint32_t> ProxyFrontend::impl::ID(0);
std::atomic<uint32_t> ProxyFrontend::impl::StreamID(0);

// ---- stream ----

ProxyFrontendStream::ProxyFrontendStream(unsigned id) : ProxyStream(string_format("ProxyFrontendStream[%u]", id)) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s created", name_.c_str());
}

ProxyFrontendStream::~ProxyFrontendStream() {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s is being destroyed", name_.c_str());
  // The stub is swapped out under mutex_ but destroyed with this local, after the lock is
  // released. The base destructor runs afterwards and ends the call.
  boost::optional<Stub> stub;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    stub.swap(stub_);
  }
}

// Expects SetConnection to have put the stream in CONN_ACTIVE already. The stream must be owned by
// a shared_ptr, because CreateObserver uses shared_from_this.
void ProxyFrontendStream::SetStub(const Stub& stub) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s got stub", name_.c_str());
  boost::intrusive_ptr<Handle> handle;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // A connection that ended meanwhile gets no call: nobody would end it.
    if (state_locked() != CONN_ACTIVE) {
      KOVA_PROXY_LOG(log_level::kDebug)
          .put("%s not opening a call in %s state", name_.c_str(), StateToCStr(state_locked()));
      return;
    }
    stub_ = stub;
    StreamObserver* observer = CreateObserver();
    handle = stub_->Stream(observer);
    if (!handle) {
      delete observer;  // the channel made no call, so nobody else will
    } else {
      // Opens the call on the wire now, so that the backend connects before the client sends
      // anything (a target may speak first).
      handle->writer()->Next(Message());
    }
  }
  // Called outside the block because SetCallHandle locks the same non-recursive mutex_. A null
  // handle is passed on as well: it makes SetCallHandle close the waiting connection.
  SetCallHandle(handle);
}

// ---- frontend ----

ProxyFrontend::ProxyFrontend(AsioKovaProvider& provider) : impl_(boost::make_shared<impl>(provider)) {}

ProxyFrontend::~ProxyFrontend() {
  // For a frontend never started Stop gives false and Reset is skipped: AcceptConnection files
  // streams only while started_ is set, so there are none to drop.
  if (impl_->Stop()) impl_->Reset();
  impl_.reset();
}

void ProxyFrontend::Start(const net::Endpoint& listen, const net::Endpoint& proxy) { impl_->Start(listen, proxy); }

size_t ProxyFrontend::size() const { return impl_->size(); }

// resolver_ refers to the object that stub_resolver_ owns, so stub_resolver_ must stay declared
// before it in the class.
ProxyFrontend::impl::impl(AsioKovaProvider& provider)
    : ProxyBase(string_format("ProxyFrontend[%u]", ID.fetch_add(1))),
      provider_(provider),
      listen_(std::string()),
      stub_resolver_(boost::make_shared<rpc::RpcStubResolver<Stub>>(0, provider.rpc().stub_factory(),
                                                                   provider.dispatcher())),
      resolver_(*stub_resolver_) {
  KOVA_PROXY_LOG(log_level::kTrace).put("%s is being created", name_.c_str());
}

ProxyFrontend::impl::~impl() { KOVA_PROXY_LOG(log_level::kTrace).put("%s is being destroyed", name_.c_str()); }

void ProxyFrontend::impl::Start(const net::Endpoint& listen, const net::Endpoint& proxy) {
  // The lock is held to the end, so an accept that reaches the networking thread while Listen is
  // still returning waits in AcceptConnection until Start is done.
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (started_) {
    KOVA_PROXY_LOG(log_level::kError).tag("errorCode:PRX0").put("%s is already started", name_.c_str());
    return;
  }
  started_ = true;
  listen_ = listen;
  KOVA_PROXY_LOG(log_level::kInfo).put("%s starting", name_.c_str());
  // Asks for the stub ahead of the first client. The empty callback leaves this answer unused;
  // each accepted connection asks again with a callback of its own.
  resolver_.Resolve(proxy, rpc::StubResolver<Stub>::Callback());
  net::ConnectionOptions options;
  options.half_close = true;  // a client's end of stream ends only its direction
  try {
    // The binding stores copies of name_ and proxy: the name lets AcceptConnection_ log after the
    // impl is gone, and proxy is the target that each accepted connection resolves.
    provider_.net().transport().Listen(
        listen, options,
        boost::bind(&impl::AcceptConnection_, boost::weak_ptr<impl>(shared_from_this()), name_, _1, _2, _3, proxy));
  } catch (const std::exception& e) {
    // The frontend stays started: a second Start is still refused.
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX2")
        .put("%s failed to listen on %s: %s", name_.c_str(), listen.uri.c_str(), e.what());
    return;
  }
  KOVA_PROXY_LOG(log_level::kInfo).put("%s started accepting connections", name_.c_str());
}

bool ProxyFrontend::impl::Stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (!started_) {
    KOVA_PROXY_LOG(log_level::kError).tag("errorCode:PRX0").put("%s is already stopped", name_.c_str());
    return false;
  }
  // An accept already waiting for mutex_ finds started_ false once Stop returns, and drops its
  // connection.
  started_ = false;
  provider_.net().transport().StopListening(listen_);
  return true;
}

net::AcceptAction ProxyFrontend::impl::AcceptConnection_(const boost::weak_ptr<impl>& weak, const std::string& name,
                                                         const boost::system::error_code& error,
                                                         const net::Endpoint& listen,
                                                         const boost::shared_ptr<net::Connection>& connection,
                                                         const net::Endpoint& proxy) {
  // Holding self for the whole call keeps the impl and its mutex_ alive even if the frontend is
  // destroyed meanwhile.
  boost::shared_ptr<impl> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring AcceptConnection - already destroyed", name.c_str());
    return net::AcceptAction::Drop;
  }
  return self->AcceptConnection(error, listen, connection, proxy);
}

net::AcceptAction ProxyFrontend::impl::AcceptConnection(const boost::system::error_code& error,
                                                        const net::Endpoint& listen,
                                                        const boost::shared_ptr<net::Connection>& connection,
                                                        const net::Endpoint& proxy) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Tested first, since the log lines below read connection->id.
  if (error || !connection) return net::AcceptAction::Drop;
  if (!started_) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s dropping connection %u on %s", name_.c_str(), connection->id, listen.uri.c_str());
    return net::AcceptAction::Drop;
  }
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s accepting connection %u on %s", name_.c_str(), connection->id, listen.uri.c_str());
  // One number names the connection, the stream and the streams_ entry. The counter is shared by
  // the frontends of a process, so two of them accepting in turn may get 0 and 1.
  const unsigned id = StreamID.fetch_add(1);
  boost::shared_ptr<ProxyConnection> proxy_connection = boost::make_shared<ProxyConnection>(id);
  proxy_connection->SetTimerFactory(&provider_.timers());
  proxy_connection->Accept(connection);
  boost::shared_ptr<ProxyFrontendStream> stream = boost::make_shared<ProxyFrontendStream>(id);
  // The entry is made and the connection attached before Resolve, so that OnStreamStub finds the
  // id and SetStub finds CONN_ACTIVE. OnStreamStub also locks mutex_, which is held here, so the
  // answer must not be delivered from inside Resolve on this thread.
  streams_[id] = stream;
  stream->SetOnClose(
      boost::bind(&ProxyBase::OnStreamClose_, boost::weak_ptr<ProxyBase>(shared_from_this()), name_, id, _1));
  stream->SetConnection(proxy_connection);
  resolver_.Resolve(proxy, boost::bind(&impl::OnStreamStub_, boost::weak_ptr<impl>(shared_from_this()), name_, id, _1,
                                       _2, _3));
  return net::AcceptAction::Keep;
}

void ProxyFrontend::impl::OnStreamStub_(const boost::weak_ptr<impl>& weak, const std::string& name, unsigned id,
                                        const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                                        const boost::system::error_code& error) {
  boost::shared_ptr<impl> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring OnStreamStub - already destroyed", name.c_str());
    return;
  }
  self->OnStreamStub(id, endpoint, stub, error);
}

void ProxyFrontend::impl::OnStreamStub(unsigned id, const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                                       const boost::system::error_code& error) {
  (void)endpoint;
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s OnStreamStub(%u, %i-%s)", name_.c_str(), id, error.value(), error.message().c_str());
  // An answer with neither error nor stub is a failure too and is reported as not_connected; a
  // real error code is passed on unchanged.
  if (error || !stub) {
    KOVA_PROXY_LOG(log_level::kWarning).put("%s failed to get stub for stream with id %u", name_.c_str(), id);
    // The waiting client is closed rather than left accepted and unread.
    OnStreamClose(id, error ? error : boost::system::error_code(boost::asio::error::not_connected));
    return;
  }
  // This copy keeps the stream alive once mutex_ is released. SetStub must run unlocked: if no
  // call can be made it closes the connection, which can lead through the close callback back into
  // this object.
  boost::shared_ptr<ProxyStream> stream;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s OnStreamStub - couldn't find stream with id %u", name_.c_str(), id);
    return;
  }
  // The cast relies on AcceptConnection having stored a ProxyFrontendStream; putting another
  // ProxyStream type into streams_ would break it.
  static_cast<ProxyFrontendStream*>(stream.get())->SetStub(*stub);
}

}  // namespace proxy
}  // namespace kova

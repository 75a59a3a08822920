/*
 * Adapts a generic resolver template to asio's TCP resolver. A Resolve call goes to the template,
 * which starts a lookup through QueryImpl; the completion comes back through ResolveHandler_,
 * which reports addresses, a failure or a cancellation to the template, and answers leave through
 * NotifyImpl on the dispatcher. Completion handlers hold only a weak pointer to the impl, so a
 * lookup in flight does not keep it alive.
 */
#include "net/host_name_resolver.h"

#include <functional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/policy.h"
#include "common/string_format.h"
#include "net/error.h"
#include "net/log.h"
#include "net/resolver.h"

namespace kova {
namespace net {

HostNameResolver::~HostNameResolver() = default;

namespace {

typedef kova::Resolver<std::string, HostNameResolver::AddressList, std::equal_to<std::string>,
                       policy::ResolverPolicy<policy::threading::Locked, policy::caching::DO_NOT_STORE>>
    HostResolverBase;

}  // namespace

class NetNameResolver::impl : public HostResolverBase, public boost::enable_shared_from_this<impl> {
 public:
  impl(uint32_t id, kova::Dispatcher& dispatcher, boost::asio::io_context& io)
      : HostResolverBase(kova::string_format("NetNameResolver[%u]", id),
                         ResolverLogTarget{"kova-net", &library_log_level}),
        dispatcher_(dispatcher),
        io_(io),
        resolver_(io) {
    shutdown_error_ = error::make_error_code(error::ShutDown);
  }

  // The asio resolver is not thread-safe and QueryImpl uses it under the template's lock, so
  // the cancel takes the same lock.
  void CancelQueries() {
    RunLocked([this] { resolver_.cancel(); });
  }

 protected:
  void NotifyImpl(const Callback& callback, const std::string& name, const boost::optional<AddressList>& addresses,
                  const boost::system::error_code& error) override {
    // Everything is captured by copy, because the posted call may run after the references passed
    // in are gone.
    dispatcher_.Post([callback, name, addresses, error] { callback(name, addresses, error); });
  }

  void QueryImpl(const std::string& name) override {
    KOVA_NET_LOG(kova::log_level::kDebug).put("%s Querying '%s'", this->name().c_str(), name.c_str());
    boost::weak_ptr<impl> weak(shared_from_this());
    // Copied so that the handler can still log the resolver's name once the impl itself is gone.
    std::string resolver_name = this->name();
    resolver_.async_resolve(
        name, "", boost::asio::ip::resolver_base::address_configured,
        [weak, resolver_name, name](const boost::system::error_code& ec,
                                    const boost::asio::ip::tcp::resolver::results_type& results) {
          ResolveHandler_(weak, resolver_name, name, ec, results);
        });
  }

 private:
  static void ResolveHandler_(const boost::weak_ptr<impl>& weak, const std::string& resolver_name,
                              const std::string& name, const boost::system::error_code& ec,
                              const boost::asio::ip::tcp::resolver::results_type& results) {
    boost::shared_ptr<impl> self = weak.lock();
    if (!self) {
      KOVA_NET_LOG(kova::log_level::kDebug)
          .put("%s Ignoring resolve handler for '%s' - already destroyed", resolver_name.c_str(), name.c_str());
      return;
    }
    // Tested before the general failure: an aborted lookup was cancelled, so the template is told
    // Cancel and not Failed.
    if (ec == boost::asio::error::operation_aborted) {
      self->Cancel(name);
      return;
    }
    if (ec) {
      self->Failed(name, ec);
      return;
    }
    // Keeps asio's order and any duplicates; only the port of each endpoint is dropped.
    AddressList addresses;
    addresses.reserve(results.size());
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    // A success with an empty list would leave the caller nothing to connect to, so it is reported
    // as a failure.
    if (addresses.empty()) {
      self->Failed(name, boost::asio::error::no_data);
      return;
    }
    self->Add(name, addresses);
  }

  kova::Dispatcher& dispatcher_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::resolver resolver_;
};

NetNameResolver::NetNameResolver(uint32_t id, kova::Dispatcher& dispatcher, boost::asio::io_context& io)
    : impl_(boost::make_shared<impl>(id, dispatcher, io)) {}

NetNameResolver::~NetNameResolver() = default;

void NetNameResolver::Resolve(const std::string& name, const ResolveHandler& handler) {
  // The wrapper holds its own copy of the handler, so the caller's may go out of scope before the
  // answer arrives.
  impl_->Resolve(name, [handler](const std::string& n, const boost::optional<AddressList>& addresses,
                                 const boost::system::error_code& error) { handler(n, addresses, error); });
}

void NetNameResolver::Add(const std::string& name, const boost::asio::ip::address& address) {
  impl_->Add(name, AddressList{address});
}

void NetNameResolver::Add(const std::string& name, const AddressList& addresses) { impl_->Add(name, addresses); }

void NetNameResolver::Remove(const std::string& name) { impl_->Remove(name); }

void NetNameResolver::Shutdown() {
  // The cancel does not wait: aborted lookups still complete through the io_context, possibly
  // after the Shutdown below has run.
  impl_->CancelQueries();
  impl_->Shutdown();
}

}  // namespace net
}  // namespace kova

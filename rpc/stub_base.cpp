/*
 * Implements the stub handle as a mutex-guarded pointer to a shared impl that owns the channel
 * reference. Operations copy or swap that pointer under the lock, and the impl's destructor closes
 * the channel once the last reference goes.
 */
#include "rpc/stub_base.h"

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "rpc/remote_net_endpoint_id.h"

namespace kova {
namespace rpc {

StubBase::impl::impl(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
                     const boost::shared_ptr<RpcChannel>& channel)
    : client_name(client_name), endpoint(endpoint), context(context), channel(channel) {}

StubBase::impl::~impl() {
  if (channel) channel->Close(CLOSE_REASON_CLOSED_BY_USER);
}

void StubBase::impl::SetOnStreamDown(const boost::function<void(CloseReason)>& callback) {
  // Wrapping an empty callback in the lambda below would give the channel a non-empty one that
  // throws boost::bad_function_call when run.
  if (!callback) {
    channel->SetOnClose(RpcChannel::CloseCallback());
    return;
  }
  boost::function<void(CloseReason)> down = callback;
  // Captures only the callback, not the impl: a shared reference held by the channel would keep
  // the impl alive and its destructor from closing the channel.
  channel->SetOnClose([down](const RpcStreamInfo&, CloseReason reason) { down(reason); });
}

StubBase::StubBase(const std::string& client_name, const std::string& endpoint, const ClientContext& context,
                   const boost::shared_ptr<RpcChannel>& channel)
    : impl_(boost::make_shared<impl>(client_name, endpoint, context, channel)) {}

StubBase::StubBase(const StubBase& other) : impl_(other.Get()) {}

StubBase& StubBase::operator=(const StubBase& other) {
  if (this == &other) return *this;
  // Get() has released the other handle's mutex by the time this one is locked.
  boost::shared_ptr<impl> taken = other.Get();
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    impl_.swap(taken);
  }
  // `taken` now holds the old impl; it goes here, unlocked, and may close its channel.
  return *this;
}

StubBase::~StubBase() {
  // Declared outside the locked block so that the last release, which closes the channel, happens
  // after unlocking.
  boost::shared_ptr<impl> old;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    old.swap(impl_);
  }
}

boost::shared_ptr<StubBase::impl> StubBase::Get() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return impl_;
}

// The lock covers only the pointer read. The returned reference points into the impl and is valid
// only while something still holds that impl.
const boost::shared_ptr<RpcChannel>& StubBase::channel() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return impl_->channel;
}

const ClientContext& StubBase::context() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return impl_->context;
}

boost::uuids::uuid StubBase::stream_id() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return impl_->channel->stream_id();
}

void StubBase::SetOnStreamDown(const boost::function<void(CloseReason)>& callback) {
  // Holding a reference lets the channel be called without the mutex, even if this handle is
  // reassigned meanwhile.
  boost::shared_ptr<impl> current = Get();
  current->SetOnStreamDown(callback);
}

net::Endpoint StubEndpoint(const net::Endpoint& endpoint) { return make_stub_endpoint(endpoint); }

}  // namespace rpc
}  // namespace kova

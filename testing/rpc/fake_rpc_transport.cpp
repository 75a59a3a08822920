/*
 * Implements the fakes as mutex-guarded records plus a frame relay between two connections. A test
 * sets up the answers first; the connection under test then calls in, and the test reads back
 * copies of counters and lists. RequestForwarding hands out the scripted forwarder with its source
 * leg set, BindTo attaches the destination leg and flushes what waited, Send passes frames to the
 * opposite leg, and Release drops both legs. Connections and the send hook are called with the
 * fake's own mutex unlocked, because such a call can come back into the same object and std::mutex
 * is not recursive.
 */
#include "testing/rpc/fake_rpc_transport.h"

#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/log.h"

namespace kova {
namespace testing {

void FakeServiceRegistry::AddService(const std::string& name, const rpc::RpcChannelOptions& options,
                                     uint64_t stream_receive_window) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Adding a name twice lists it twice here, while the map entry below is replaced by the later
  // options.
  names_.push_back(name);
  rpc::detail::ServiceInfo info;
  info.registered = true;
  info.options = options;
  info.stream_receive_window = stream_receive_window;
  services_[name] = info;
}

void FakeServiceRegistry::SetOnStreamOpen(const boost::function<void(const rpc::RpcStreamInfo&)>& hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_open_ = hook;
}

void FakeServiceRegistry::SetOnStreamClose(
    const boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)>& hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_close_ = hook;
}

size_t FakeServiceRegistry::log_services_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_services_calls_;
}

rpc::detail::ServiceInfo FakeServiceRegistry::GetStreamServiceInfo(const std::string& service) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = services_.find(service);
  // An unknown name gives a default-constructed ServiceInfo, not an error. The result is a copy,
  // so it stays valid if AddService replaces the entry later.
  return it == services_.end() ? rpc::detail::ServiceInfo() : it->second;
}

std::vector<std::string> FakeServiceRegistry::GetServiceNames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return names_;
}

void FakeServiceRegistry::LogServices() const {
  std::string joined;
  {
    // The lock covers only the joining; the log call runs after this block ends. Two names a and b
    // come out as "a, b", and an empty registry logs an empty list.
    std::lock_guard<std::mutex> guard(mutex_);
    ++log_services_calls_;
    for (const auto& name : names_) joined += (joined.empty() ? "" : ", ") + name;
  }
  KOVA_RPC_LOG(log_level::kInfo).put("Services registered: %s", joined.c_str());
}

boost::function<void(const rpc::RpcStreamInfo&)> FakeServiceRegistry::GetOnStreamOpen() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return on_open_;
}

boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> FakeServiceRegistry::GetOnStreamClose() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return on_close_;
}

FakeStreamForwarder::FakeStreamForwarder(const boost::uuids::uuid& stream_id, rpc::RpcStreamPriority priority)
    : stream_id_(stream_id), priority_(priority) {}

void FakeStreamForwarder::set_source(const boost::shared_ptr<rpc::RpcConnection>& source) {
  std::lock_guard<std::mutex> guard(mutex_);
  source_ = source;
}

bool FakeStreamForwarder::BindTo(const boost::shared_ptr<rpc::RpcConnection>& destination) {
  // The connection is asked first, with no lock held. If it refuses, neither destination_ nor the
  // queue has changed, so a later BindTo can still deliver the waiting frames. shared_from_this
  // needs this object to be owned by a boost::shared_ptr already.
  if (!destination->AddForwarder(stream_id_, shared_from_this())) return false;
  std::vector<boost::intrusive_ptr<rpc::RpcFrame>> queued;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Setting the leg and taking the queue under one lock means a concurrent Send either queues
    // its frame before the swap or sees the new destination, so no frame is stranded in queued_.
    destination_ = destination;
    queued.swap(queued_);
  }
  for (const auto& frame : queued) destination->Send(frame, priority_, false);
  return true;
}

void FakeStreamForwarder::RefuseSends(bool refuse) {
  std::lock_guard<std::mutex> guard(mutex_);
  refuse_ = refuse;
}

void FakeStreamForwarder::Release(const boost::shared_ptr<rpc::RpcConnection>& connection) {
  boost::shared_ptr<rpc::RpcConnection> source;
  boost::shared_ptr<rpc::RpcConnection> destination;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++release_calls_;
    // Swapping with empty locals clears both legs at once, so a repeated or re-entrant Release
    // finds nulls and notifies nobody. From here on Send returns false, as source_ is null.
    source.swap(source_);
    destination.swap(destination_);
  }
  if (source && source != connection) source->ReleaseForwarder(stream_id_, priority_, true);
  if (destination && destination != connection) destination->ReleaseForwarder(stream_id_, priority_, true);
}

void FakeStreamForwarder::SetOnSend(const std::function<void(rpc::RpcConnection& from)>& on_send) {
  std::lock_guard<std::mutex> guard(mutex_);
  on_send_ = on_send;
}

bool FakeStreamForwarder::Send(const boost::intrusive_ptr<rpc::RpcFrame>& frame, rpc::RpcConnection& from,
                               bool open) {
  std::function<void(rpc::RpcConnection&)> on_send;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The hook runs on a copy without the mutex, so it may call RefuseSends, BindTo or Release,
    // and this same Send then acts on the new state read below.
    on_send = on_send_;
  }
  if (on_send) on_send(from);
  boost::shared_ptr<rpc::RpcConnection> other;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before the refusal check, so frames() and opens() also hold frames for which Send
    // returned false.
    frames_.push_back(frame);
    opens_.push_back(open);
    if (refuse_ || !source_) return false;
    // The sender is matched by address: a frame from the source goes to the destination, and one
    // from any other connection goes to the source. Only source frames can therefore find no leg
    // and wait in queued_, which still counts as success.
    other = &from == source_.get() ? destination_ : source_;
    if (!other) {
      queued_.push_back(frame);
      return true;
    }
  }
  return other->Send(frame, priority_, false, &from).code == rpc::Status::SUCCESS;
}

std::vector<boost::intrusive_ptr<rpc::RpcFrame>> FakeStreamForwarder::frames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

std::vector<bool> FakeStreamForwarder::opens() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return opens_;
}

size_t FakeStreamForwarder::release_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return release_calls_;
}

void FakeRemoteServiceManager::ScriptForwarder(const boost::shared_ptr<FakeStreamForwarder>& forwarder) {
  std::lock_guard<std::mutex> guard(mutex_);
  next_ = forwarder;
}

std::vector<FakeRemoteServiceManager::Request> FakeRemoteServiceManager::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::vector<boost::shared_ptr<rpc::RpcConnection>> FakeRemoteServiceManager::releases() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return releases_;
}

boost::shared_ptr<rpc::RpcStreamForwarder> FakeRemoteServiceManager::RequestForwarding(
    const net::Endpoint& destination, const boost::uuids::uuid& stream_id, rpc::RpcStreamPriority priority,
    const boost::shared_ptr<rpc::RpcConnection>& source, const boost::function<void()>& on_failure) {
  boost::shared_ptr<FakeStreamForwarder> forwarder;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(Request{destination.uri, stream_id, priority, source, on_failure});
    // Swapping moves the script out and leaves next_ null, so one ScriptForwarder call serves one
    // request and the following request gets null.
    forwarder.swap(next_);
  }
  if (forwarder) forwarder->set_source(source);
  return forwarder;
}

void FakeRemoteServiceManager::ReleaseStreamForwarder(const boost::shared_ptr<rpc::RpcStreamForwarder>& forwarder,
                                                      const boost::shared_ptr<rpc::RpcConnection>& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    releases_.push_back(connection);
  }
  forwarder->Release(connection);
}

void FakeRpcTransport::AddLocalId(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  local_ids_.insert(id);
}

void FakeRpcTransport::SetForwarding(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  forwarding_ = on;
}

size_t FakeRpcTransport::unregister_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return unregister_calls_;
}

size_t FakeRpcTransport::settings_notices() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return settings_notices_;
}

void FakeRpcTransport::OnConnectionSettings(const boost::shared_ptr<rpc::RpcConnection>&) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++settings_notices_;
}

bool FakeRpcTransport::HasLocalEndpoint(const std::string& endpoint_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return local_ids_.count(endpoint_id) != 0;
}

bool FakeRpcTransport::IsForwardingEnabled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return forwarding_;
}

void FakeRpcTransport::UnregisterConnection(const boost::shared_ptr<rpc::Connection>&) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++unregister_calls_;
}

void FakeRpcTransport::AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  // AddLocalId locks for each id, so mutex_ must not be held here.
  for (const auto& id : ids) AddLocalId(id);
}

kova::result<boost::shared_ptr<rpc::Connection>> FakeRpcTransport::NewConnectionImpl(
    const net::Endpoint&, const net::ConnectionOptions&, const rpc::RpcConnectionOptions&) {
  return boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
}

bool FakeConnectionWatcher::ValidateConnection(const boost::shared_ptr<rpc::RpcConnection>&, const std::string&,
                                               uint32_t, const std::string& name,
                                               const std::vector<boost::intrusive_ptr<net::X509Certificate>>& chain,
                                               rpc::CloseReason& reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++validate_calls_;
  last_name_ = name;
  last_chain_size_ = chain.size();
  // The caller's reason is overwritten only on a rejection; an accepted connection leaves it as it
  // was passed in.
  if (!verdict_) reason = reason_;
  return verdict_;
}

void FakeConnectionWatcher::OnConnectionClosed(const boost::shared_ptr<rpc::RpcConnection>&) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++closed_calls_;
}

size_t FakeConnectionWatcher::validate_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return validate_calls_;
}

size_t FakeConnectionWatcher::closed_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_calls_;
}

std::string FakeConnectionWatcher::last_name() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_name_;
}

size_t FakeConnectionWatcher::last_chain_size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_chain_size_;
}

ScopedConnectionWatcher::ScopedConnectionWatcher(rpc::KovaRpcConnectionWatcher* watcher) {
  rpc::AsioKovaRpcProvider::rpc_connection_watcher_ = watcher;
}

ScopedConnectionWatcher::~ScopedConnectionWatcher() { Remove(); }

void ScopedConnectionWatcher::Remove() {
  // Lets Remove run twice: after an explicit Remove the destructor does not clear a watcher that
  // someone else has installed since.
  if (!installed_) return;
  installed_ = false;
  rpc::AsioKovaRpcProvider::rpc_connection_watcher_ = nullptr;
}

}  // namespace testing
}  // namespace kova

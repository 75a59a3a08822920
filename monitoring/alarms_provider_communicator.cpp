/*
 * Keeps a link to the local alarms provider and sends an event source's traffic over it. The
 * constructor settles the ids and asks for a connection; once that is up, a stub is created, and
 * each new stub at once asks for host data. A failed creation or a lost stream leads to a timed
 * retry for as long as the connection is up. Callbacks enter through the relay functions, which do
 * nothing once the link is being destroyed. The sending methods use the stub under stubMutex and
 * drop the message when there is none.
 */
#include "monitoring/alarms_provider_communicator.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>

#include "common/uuid.h"
#include "monitoring/detail/node_utility_once.h"
#include "monitoring/event_source_interface.h"
#include "monitoring/log.h"
#include "monitoring/provider_observers.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/connection_options.h"
#include "rpc/rpc_channel_options.h"
#include "runtime/asio_kova_provider.h"
#include "snutil/sn_util.h"

namespace kova {
namespace monitoring {

namespace pb = ostrim::kova::monitoring;

const char* const AlarmsProviderCommunicator::kProviderEndpoint = "tcp://127.0.0.1:4999";

namespace {
const char kStubEndpointPrefix[] = "kova://";
const std::chrono::milliseconds kConnectTimeout(2000);
// Wait between a call of RegainHostData and the single new attempt it arms.
const std::chrono::milliseconds kHostDataRetry(15000);

using Lifeline = detail::LinkLifeline;

// Runs `body` on the link while it lives; a callback after its destructor began does nothing.
template <class Body>
void WithLink(const boost::weak_ptr<Lifeline>& weak, const Body& body) {
  // Holding the shared pointer for the whole call keeps the mutex alive even if the link, with its
  // own reference, goes away meanwhile.
  boost::shared_ptr<Lifeline> lifeline = weak.lock();
  if (!lifeline) return;
  // Held while body runs, so the destructor, which takes the same mutex to clear the pointer,
  // waits for a running callback.
  boost::lock_guard<boost::recursive_mutex> lock(lifeline->mutex);
  if (lifeline->link) body(*lifeline->link);
}

// The relays below turn a callback that may come at any time into a method call on a living link.
// They take a weak pointer, so a pending callback neither keeps the lifeline alive nor touches a
// destroyed link.
void ConnectionUpRelay(const boost::weak_ptr<Lifeline>& weak, const kova::rpc::ConnectionInfo& info) {
  WithLink(weak, [&](AlarmsProviderCommunicator& link) { link.OnConnectionUp(info); });
}
void ConnectionClosedRelay(const boost::weak_ptr<Lifeline>& weak, kova::net::Endpoint endpoint,
                           kova::rpc::CloseReason reason) {
  WithLink(weak, [&](AlarmsProviderCommunicator& link) { link.OnConnectionClosed(endpoint, reason); });
}
void StubCreateDoneRelay(const boost::weak_ptr<Lifeline>& weak, const boost::optional<AlarmsProviderCommunicator::Stub>& stub,
                         kova::rpc::StubCreationStatus status) {
  WithLink(weak, [&](AlarmsProviderCommunicator& link) { link.StubCreateDone(stub, status); });
}
// Passes on the generation, as the report may come from a stub that has been replaced since.
void StreamDownRelay(const boost::weak_ptr<Lifeline>& weak, uint64_t generation, kova::rpc::CloseReason reason) {
  WithLink(weak, [&](AlarmsProviderCommunicator& link) { link.OnStubStreamDown(generation, reason); });
}
void StubTimerRelay(const boost::weak_ptr<Lifeline>& weak) {
  WithLink(weak, [](AlarmsProviderCommunicator& link) { link.GetAlarmsProviderStub(); });
}
void HostDataTimerRelay(const boost::weak_ptr<Lifeline>& weak) {
  WithLink(weak, [](AlarmsProviderCommunicator& link) { link.GetHostData(); });
}
void SubscribeRelay(const boost::weak_ptr<Lifeline>& weak) {
  WithLink(weak, [](AlarmsProviderCommunicator& link) { link.SubscribeToAlarmsProvider(); });
}

// A call that the channel refused to make never reaches its observer; it is freed here.
template <class Handle, class Observer>
void ReleaseUnstarted(const Handle& handle, Observer* observer) {
  // An empty handle means that no call took over the observer. With a started call it must not be
  // deleted here.
  if (!handle) delete observer;
}
}  // namespace

std::string UuidMsgText(const ostrim::kova::UuidMsg& message) {
  // High half first, the same order in which FillUuidMsg splits the bytes.
  uint64_t halves[2] = {message.high(), message.low()};
  kova::UUID id;
  id.from_integers(halves);
  return id.string();
}

void FillUuidMsg(const boost::uuids::uuid& id, ostrim::kova::UuidMsg* message) {
  uint64_t high = 0;
  uint64_t low = 0;
  // Shifts in one byte at a time, so byte 0 ends up most significant regardless of the machine's
  // byte order. Bytes 00 11 22 33 44 55 66 77 give high 0x0011223344556677, and the next eight
  // give low in the same way.
  for (int i = 0; i < 8; ++i) high = (high << 8) | id.data[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | id.data[i];
  message->set_high(high);
  message->set_low(low);
}

AlarmsProviderCommunicator::AlarmsProviderCommunicator(EventSourceInterface& eventSource,
                                                       kova::AsioKovaProvider& provider, std::string sourceId)
    : eventSource(eventSource),
      provider(provider),
      sourceId(std::move(sourceId)),
      clientId(this->sourceId),
      stubEndpoint(kProviderEndpoint),
      lifeline(new Lifeline) {
  // Set before anything can call back: a relay that finds null here does nothing.
  lifeline->link = this;
  KOVA_MON_LOG(log_level::kInfo).put("AlarmsProviderCommunicator created (%s)", clientId.c_str());
  detail::InitNodeUtilityOnce();
  snProxyUuid = SNUtil::GetSNUUIDOnSN();
  if (snProxyUuid.empty()) {
    KOVA_MON_LOG(log_level::kWarning).put("Source %s has empty snic proxy uuid", this->sourceId.c_str());
    // Without the proxy uuid there is no connection manager, no connection and so no stub. The
    // object stays usable, but its sending methods find nothing to send on.
    return;
  }
  // Source "src" with proxy uuid "p1" becomes "src@p1". The client id takes the same text, so
  // calls and message bodies name the same source.
  this->sourceId += "@" + snProxyUuid;
  clientId = this->sourceId;
  snHostUuid = SNUtil::GetSNHostUUID();
  if (snHostUuid.empty()) {
    KOVA_MON_LOG(log_level::kWarning).put("Source %s has empty snic host uuid", this->sourceId.c_str());
    // Also ends without a connection, though the ids already carry the proxy uuid.
    return;
  }
  // Only the stub is addressed this way. The connection itself goes to kProviderEndpoint, which
  // was the stub's address until here.
  stubEndpoint = kStubEndpointPrefix + snHostUuid;
  KOVA_MON_LOG(log_level::kInfo)
      .put("SN source Id = %s, snroxy uuid = %s, snhost proxy id = %s", this->sourceId.c_str(), snProxyUuid.c_str(),
           snHostUuid.c_str());
  // The persona affects only the log text; all four cases go on to connect.
  switch (SNUtil::GetNodePersona()) {
    case 1:
      KOVA_MON_LOG(log_level::kInfo).put("Node type is smartnic host: %s", this->sourceId.c_str());
      break;
    case 2:
      KOVA_MON_LOG(log_level::kInfo).put("Node type is smartnic: %s", this->sourceId.c_str());
      break;
    case 3:
      KOVA_MON_LOG(log_level::kInfo).put("Node type is other: %s", this->sourceId.c_str());
      break;
    default:
      KOVA_MON_LOG(log_level::kInfo).put("Node type is unknown: %s", this->sourceId.c_str());
      break;
  }
  // Has to be in place before the connection is requested, since a failed stub creation takes its
  // delay from it.
  stubRetry = StubRetryPolicy();
  // The cast is to a reference, so an RPC provider of another type raises std::bad_cast instead of
  // giving null.
  connectionManager.reset(
      new kova::rpc::ConnectionManager(dynamic_cast<kova::rpc::AsioKovaRpcProvider&>(provider.rpc())));
  // Comes last: from here on callbacks may arrive on the dispatcher thread and use the members set
  // above.
  ConnectWithAlarmsProvider(kProviderEndpoint);
}

AlarmsProviderCommunicator::~AlarmsProviderCommunicator() {
  try {
    {
      // From here on no callback reaches the link; one running now finishes first.
      boost::lock_guard<boost::recursive_mutex> lock(lifeline->mutex);
      // Has to precede the rest of the teardown. Afterwards no callback can arm a timer again or
      // replace the stub, so the members below can be released from this thread.
      lifeline->link = nullptr;
    }
    if (hostDataTimer) hostDataTimer->Cancel();
    hostDataTimer.reset();
    if (stubTimer) stubTimer->Cancel();
    stubTimer.reset();
    // Null when the constructor returned early for want of a uuid.
    if (connectionManager) {
      // A close callback raised by this teardown finds the link pointer cleared and does nothing.
      const bool removed = connectionManager->TeardownConnection(kova::net::Endpoint(kProviderEndpoint));
      KOVA_MON_LOG(log_level::kInfo).put("Connection teardown: %d", removed ? 1 : 0);
      connectionManager.reset();
    }
    {
      // Our own release of the stub closes its stream; nobody is to hear of that.
      boost::lock_guard<boost::mutex> lock(stubMutex);
      if (stub) stub->SetOnStreamDown(boost::function<void(kova::rpc::CloseReason)>());
      stub.reset();
    }
    KOVA_MON_LOG(log_level::kDebug).put("AlarmsProviderCommunicator destroyed");
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "~AlarmsProviderCommunicator", e.what());
    // Reached only for exceptions derived from std::exception; others leave the destructor, which
    // is noexcept by default, and so end in std::terminate.
    std::abort();
  }
}

// Returned by value, so each user has a back-off of its own: the first connect, the reconnects
// and, through StubRetryPolicy, the stub creation.
kova::RetryPolicy AlarmsProviderCommunicator::ConnectionRetryPolicy() {
  return kova::RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                           kova::RetryPolicy::kUnlimited);
}

kova::RetryPolicy AlarmsProviderCommunicator::StubRetryPolicy() { return ConnectionRetryPolicy(); }

kova::rpc::ClientContext AlarmsProviderCommunicator::CallContext() const {
  kova::rpc::ClientContext context;
  context.set_context(clientId);
  return context;
}

void AlarmsProviderCommunicator::ConnectWithAlarmsProvider(const std::string& endpoint) {
  kova::rpc::ConnectionParams params;
  params.retry_policy = ConnectionRetryPolicy();
  // Covers a connection that was up and is lost, whereas retry_policy above is given for
  // establishing it. Both get the same delays.
  params.reconnect_policy = kova::rpc::ReconnectPolicy(kova::rpc::ReconnectPolicy::RECONNECT, ConnectionRetryPolicy());
  params.net_options = kova::net::ConnectionOptions();
  params.net_options.timeout = kConnectTimeout;
  // Clears the separate limits for the TCP and SSL steps, leaving the overall timeout as the one
  // limit set here.
  params.net_options.tcp_connect_timeout.reset();
  params.net_options.ssl_handshake_timeout.reset();
  params.rpc_options = kova::rpc::RpcConnectionOptions();
  params.rpc_options.gateway = kova::rpc::RpcConnectionOptions::Gateway(true, true);
  // The manager keeps the callbacks, so they hold a weak reference; a strong one would keep the
  // lifeline alive for as long as the connection is managed.
  boost::weak_ptr<Lifeline> weak(lifeline);
  params.connect_cb = [weak](const kova::rpc::ConnectionInfo& info) { ConnectionUpRelay(weak, info); };
  params.close_cb = [weak](kova::net::Endpoint closed, kova::rpc::CloseReason reason) {
    ConnectionClosedRelay(weak, std::move(closed), reason);
  };
  if (connectionManager->RequestConnection(kova::net::Endpoint(endpoint), params)) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Connection keeper requests for connection from (%s) to (%s)", clientId.c_str(), endpoint.c_str());
  } else {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Connection keeper already present connection from (%s) to (%s)", clientId.c_str(), endpoint.c_str());
  }
}

// Also runs after a reconnect. If the stub survived, the request below finds it and returns.
void AlarmsProviderCommunicator::OnConnectionUp(const kova::rpc::ConnectionInfo& info) {
  KOVA_MON_LOG(log_level::kInfo).put("Connection Up with endpoint (%s)", info.to_string().c_str());
  // Must be set before asking for the stub: StubCreateDone schedules a retry only while this is
  // true.
  connectionUp = true;
  GetAlarmsProviderStub();
}

void AlarmsProviderCommunicator::OnConnectionClosed(const kova::net::Endpoint& endpoint, kova::rpc::CloseReason reason) {
  KOVA_MON_LOG(log_level::kInfo)
      .put("Connection Closed with endpoint (%s), reason (%s)", endpoint.uri.c_str(),
           kova::rpc::CloseReasonToCStr(reason));
  // Stops further retries but leaves the stub and a pending retry timer alone. If that timer still
  // fires and its creation fails, nothing more is scheduled until OnConnectionUp asks again.
  connectionUp = false;
}

// Starts a stub creation unless a stub exists or one is being made. Reached from a new connection
// and from the retry timer; the result arrives in StubCreateDone.
void AlarmsProviderCommunicator::GetAlarmsProviderStub() {
  {
    // Released before CreateStub is called: StubCreateDone takes this non-recursive mutex itself,
    // so holding it across the call would deadlock if the answer came on the same thread.
    boost::lock_guard<boost::mutex> lock(stubMutex);
    if (stub) {
      KOVA_MON_LOG(log_level::kInfo).put("Stub already exists");
      return;
    }
  }
  // Two creations in flight would both succeed, the second replacing the first.
  if (stubCreating) {
    KOVA_MON_LOG(log_level::kDebug).put("Stub creation already in progress (%s)", clientId.c_str());
    return;
  }
  KOVA_MON_LOG(log_level::kInfo)
      .put("Scheduling stub create for MonitoringProviderServiceclientId = %s, stubEndpoint = %s", clientId.c_str(),
           stubEndpoint.c_str());
  if (stubTimer) {
    stubTimer->Cancel();  // this creation is the retry it waited for
    stubTimer.reset();
  }
  boost::weak_ptr<Lifeline> weak(lifeline);
  // Set before the call, because StubCreateDone clears it; set afterwards, it could overwrite an
  // answer that had already come and block later creations.
  stubCreating = true;
  try {
    // One attempt per request: the link's own back-off decides when to ask again.
    provider.rpc().stub_factory().CreateStub<Stub>(
        clientId, stubEndpoint, kova::rpc::ClientContext(),
        kova::RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0), -1,
        kova::rpc::RpcChannelOptions(),
        [weak](const boost::optional<Stub>& created, kova::rpc::StubCreationStatus status) {
          StubCreateDoneRelay(weak, created, status);
        });
  } catch (...) {
    // No answer is to be expected after an exception, and a flag left set would turn away every
    // later request.
    stubCreating = false;
    throw;
  }
}

void AlarmsProviderCommunicator::ScheduleStubRetry() {
  // Taking the delay also moves the back-off on, so call this once per failed attempt.
  const long delay = static_cast<long>(stubRetry.NextDelay().count());
  KOVA_MON_LOG(log_level::kDebug).put("Retrying in %d ms...", static_cast<int>(delay));
  // At most one retry is pending; without this an older timer would fire as well.
  if (stubTimer) stubTimer->Cancel();
  boost::weak_ptr<Lifeline> weak(lifeline);
  stubTimer = eventSource.timers().Schedule(std::chrono::milliseconds(delay), [weak] { StubTimerRelay(weak); });
}

void AlarmsProviderCommunicator::StubCreateDone(const boost::optional<Stub>& created,
                                                kova::rpc::StubCreationStatus status) {
  // Cleared first, for failure and success alike, so that the retry scheduled below can start a
  // new creation.
  stubCreating = false;
  if (status != kova::rpc::STUB_CREATED) {
    KOVA_MON_LOG(log_level::kInfo).put("Stub creation failed (%s)", clientId.c_str());
    // With the connection down a retry would be pointless; OnConnectionUp asks for the stub again.
    if (connectionUp) ScheduleStubRetry();
    return;
  }
  KOVA_MON_LOG(log_level::kInfo).put("Stub creation successful (%s)", clientId.c_str());
  // A success starts the back-off over, so a later loss does not inherit delays from earlier
  // failures.
  stubRetry.Reset();
  boost::lock_guard<boost::mutex> lock(stubMutex);
  // A stub replaced here closes its channel; that is no news of the new one.
  if (stub) stub->SetOnStreamDown(boost::function<void(kova::rpc::CloseReason)>());
  stub = created;
  // Ties the handler to this stub. If stub 1 reports after stub 2 was stored, OnStubStreamDown
  // compares 1 with 2 and ignores the report.
  const uint64_t generation = ++stubGeneration;
  if (stub) {
    // Posted: a stream that is down already reports at once, here, under stubMutex.
    boost::weak_ptr<Lifeline> weak(lifeline);
    kova::Dispatcher* dispatcher = &provider.dispatcher();
    // Captures the dispatcher and the weak lifeline instead of this, as the handler may run when
    // the link is already gone.
    stub->SetOnStreamDown([weak, dispatcher, generation](kova::rpc::CloseReason reason) {
      dispatcher->Post([weak, generation, reason] { StreamDownRelay(weak, generation, reason); });
    });
  }
  GetHostDataLocked();
}

void AlarmsProviderCommunicator::OnStubStreamDown(uint64_t generation, kova::rpc::CloseReason reason) {
  {
    // The lock ends with this block because OnStreamDown takes the same non-recursive mutex. The
    // stub cannot be replaced in between, as that happens on this same thread.
    boost::lock_guard<boost::mutex> lock(stubMutex);
    if (!stub || generation != stubGeneration) {
      KOVA_MON_LOG(log_level::kDebug)
          .put("Stub down report for a former stub ignored (%s, %s)", clientId.c_str(),
               kova::rpc::CloseReasonToCStr(reason));
      return;
    }
  }
  OnStreamDown(reason);
}

// Drops the stub and, while the connection is up, arms a retry. With the connection down, the next
// OnConnectionUp brings the new stub. Until then the sending methods drop their messages.
void AlarmsProviderCommunicator::OnStreamDown(kova::rpc::CloseReason reason) {
  KOVA_MON_LOG(log_level::kInfo).put("Stub down %s (%s)", clientId.c_str(), kova::rpc::CloseReasonToCStr(reason));
  {
    boost::lock_guard<boost::mutex> lock(stubMutex);
    // Dropping the stub closes its channel once more: nobody is to hear of that.
    if (stub) stub->SetOnStreamDown(boost::function<void(kova::rpc::CloseReason)>());
    stub.reset();
  }
  // A provider whose stubs keep going down is asked no faster than the back-off allows.
  if (connectionUp) ScheduleStubRetry();
}

void AlarmsProviderCommunicator::GetHostData() {
  // From the retry timer, on the dispatcher thread that alone writes the stub.
  GetHostDataLocked();
}

void AlarmsProviderCommunicator::GetHostDataLocked() {
  try {
    pb::MonitoringHostDataRequestMsg request;
    // Tells the provider which SmartNIC is asking, by its management address.
    request.set_sn_mgmt_ip(SNUtil::GetSNMgmtIPOnSN());
    if (!stub) {
      KOVA_MON_LOG(log_level::kInfo).put("Failed to get host data from AlarmsProvider (%s)", clientId.c_str());
      // Nothing is lost by giving up here: StubCreateDone asks for host data as soon as there is a
      // stub again.
      return;
    }
    // Gets the lifeline rather than the link, so an answer that arrives after destruction can tell
    // that the link is gone.
    GetHostDataObserver* observer = new GetHostDataObserver(lifeline);
    ReleaseUnstarted(stub->GetHostData(CallContext(), request, observer), observer);
    KOVA_MON_LOG(log_level::kInfo).put("Got host data from AlarmsProvider successfuly (%s)", clientId.c_str());
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error getting host data from AlarmsProvider. %s", e.what());
  }
}

// Arms one attempt 15 seconds from now and replaces a pending one. It does not repeat by itself; a
// further attempt needs another call.
void AlarmsProviderCommunicator::RegainHostData() {
  KOVA_MON_LOG(log_level::kDebug).put("Regain host data from AlarmsProvider (%s)", clientId.c_str());
  if (hostDataTimer) hostDataTimer->Cancel();
  boost::weak_ptr<Lifeline> weak(lifeline);
  hostDataTimer = eventSource.timers().Schedule(kHostDataRetry, [weak] { HostDataTimerRelay(weak); });
}

void AlarmsProviderCommunicator::SubscribeAfterNodeIdUpdate() {
  boost::weak_ptr<Lifeline> weak(lifeline);
  // Posted rather than called directly, so the subscription runs on the dispatcher thread, where
  // the stub may be read without stubMutex, and after the caller has finished.
  provider.dispatcher().Post([weak] { SubscribeRelay(weak); });
}

void AlarmsProviderCommunicator::SubscribeToAlarmsProvider() {
  try {
    pb::MonitoringSubClientSubscribeMsg request;
    request.set_source_id(sourceId);
    // Read without the lock: stub changes are made on this thread, and the destructor waits for a
    // running callback before it touches the stub.
    if (!stub) {
      KOVA_MON_LOG(log_level::kInfo).put("Failed to subscribe to AlarmsProvider (%s)", clientId.c_str());
      return;
    }
    ClientLibraryService* observer = new ClientLibraryService(lifeline);
    ReleaseUnstarted(stub->Subscribe(CallContext(), request, observer), observer);
    KOVA_MON_LOG(log_level::kInfo).put("Subscribed to AlarmsProvider successfuly (%s)", clientId.c_str());
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error subscribing to AlarmsProvider. %s", e.what());
  }
}

// Overwrites the source id in the caller's message. Returns false only when an exception was
// caught; true can also mean that there was no stub and the answer was dropped.
bool AlarmsProviderCommunicator::SendScResponse(pb::MonitoringSubClientResponseMsg& answer) {
  try {
    answer.set_source_id(sourceId);
    // Held through the call, so the dispatcher thread cannot release the stub while it is in use
    // here.
    boost::lock_guard<boost::mutex> lock(stubMutex);
    if (stub) {
      SendMsgObserver* observer = new SendMsgObserver;
      ReleaseUnstarted(stub->SendMsg(CallContext(), answer, observer), observer);
      KOVA_MON_LOG(log_level::kDebug).put("Invoked SendMsg");
    } else {
      KOVA_MON_LOG(log_level::kInfo).put("Alarms Provider Service stub not ready %s", sourceId.c_str());
    }
    return true;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error sending sync report to alarms provider. %s", e.what());
    return false;
  }
}

// Reports success in the same way as SendScResponse: true also when a missing stub means that
// nothing was sent.
bool AlarmsProviderCommunicator::RequestSourceSync() {
  try {
    pb::MonitoringForwardSyncRequestMsg request;
    request.set_source_id(sourceId);
    boost::lock_guard<boost::mutex> lock(stubMutex);
    if (stub) {
      ForwardSyncObserver* observer = new ForwardSyncObserver;
      ReleaseUnstarted(stub->ForwardSync(CallContext(), request, observer), observer);
      KOVA_MON_LOG(log_level::kDebug).put("Invoked RequestSourceSync");
    } else {
      KOVA_MON_LOG(log_level::kInfo).put("%s, Alarms Provider Service stub not ready", "RequestSourceSync");
    }
    return true;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error sending source sync to alarms provider. %s", e.what());
    return false;
  }
}

// Wraps a single event in the nested report: one feature, one event type, one instance. Both event
// and its config are dereferenced unchecked and must not be null.
bool AlarmsProviderCommunicator::SendEventReport(const boost::shared_ptr<ReportedEvent>& event) {
  try {
    pb::MonitoringEventReportMsg report;
    pb::MonitoringEventFeatureReportMsg* feature = report.add_feature_reports();
    feature->set_feature_id(event->config->feature_id);
    feature->set_source_id(sourceId);
    // Fetched before the lock further down, since GetDpuId takes stubMutex itself and would
    // deadlock under it.
    const std::string dpu = GetDpuId();
    if (dpu.empty()) {
      KOVA_MON_LOG(log_level::kWarning).put("snic can't send event reports due to missing sn uuid");
      // An event without a SmartNIC uuid is dropped, not kept for later, and still counts as true.
      return true;
    }
    feature->set_sn_uuid(dpu);
    KOVA_MON_LOG(log_level::kInfo).put("Send Events: brellioId %s", dpu.c_str());
    pb::MonitoringEventTypeStatusMsg* type = feature->add_event_type_statuses();
    type->set_event_type_id(event->config->event_type_id);
    pb::MonitoringEventInstanceStatusMsg* instance = type->add_instance_statuses();
    FillUuidMsg(event->entityId, instance->mutable_entity_id());
    instance->set_feature_context(event->featureContext);
    instance->set_status(event->status);
    KOVA_MON_LOG(log_level::kInfo).put("Sending Events: sourceId %s", sourceId.c_str());
    // Taken only once the report is complete, so building it does not hold up the dispatcher
    // thread.
    boost::lock_guard<boost::mutex> lock(stubMutex);
    if (stub) {
      ProcessEventReportObserver* observer = new ProcessEventReportObserver;
      ReleaseUnstarted(stub->ProcessEventReport(CallContext(), report, observer), observer);
      KOVA_MON_LOG(log_level::kInfo).put("Sent Events: sourceId %s", sourceId.c_str());
    } else {
      KOVA_MON_LOG(log_level::kInfo).put("%s, Alarms Provider Service stub not ready", "SendEventReport");
    }
    return true;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error sending event report to alarms provider. %s", e.what());
    return false;
  }
}

void AlarmsProviderCommunicator::SetSnUuid(const std::string& uuid) {
  // The reporting worker reads the id from another thread. Until a non-empty value is set here,
  // SendEventReport drops its events.
  boost::lock_guard<boost::mutex> lock(stubMutex);
  dpuId = uuid;
}

std::string AlarmsProviderCommunicator::GetDpuId() {
  boost::lock_guard<boost::mutex> lock(stubMutex);
  // Copies the string while the lock is held; a reference would let the caller read it during a
  // change.
  return dpuId;
}

}  // namespace monitoring
}  // namespace kova

// AlarmsProviderCommunicator: an event source's link to the node's monitoring provider service.
// It takes its identity from the SmartNIC node utility, asks the RPC connection manager to keep
// a connection to the local gateway endpoint "tcp://127.0.0.1:4999" up, obtains the provider
// stub at "kova://" + the SmartNIC host's uuid, learns the SmartNIC uuid and the node id from
// the provider (GetHostData), subscribes to its request stream (Subscribe), answers full syncs
// and syncs (SendMsg), forwards cluster-leader sync requests (ForwardSync) and sends event
// reports (ProcessEventReport).
// Failures: nothing is thrown; a missing stub drops the request with an info line; lost
// transitions are not queued (full syncs and node id notifications resend raised entities).
// Destruction aborts the process when an exception escapes it.
// Threads: constructed and destroyed on the host thread that starts (stops) the event source;
// connection, stub, timer and observer callbacks run on the runtime provider's user dispatcher
// (one thread); SendEventReport and GetDpuId on the reporting worker; RequestSourceSync on the
// host thread. stubMutex guards stub and dpuId; callbacks enter through a lifeline that the
// destructor cuts first, so none touches the link once it is going. One stub creation is in
// flight at a time; after a stream down the next one waits for the stub back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "common/retry_policy.h"
#include "common/timer.h"
#include "monitoring/reported_event.h"
#include "net/endpoint.h"
#include "ostrim/kova/monitoring.kova.pb.h"
#include "ostrim/kova/monitoring.pb.h"
#include "rpc/close_reason.h"
#include "rpc/connection_info.h"
#include "rpc/connection_manager.h"
#include "rpc/stub_factory.h"

namespace kova {
class AsioKovaProvider;

namespace monitoring {

class AlarmsProviderCommunicator;
class EventSourceInterface;

namespace detail {
// What dispatcher callbacks and call observers hold instead of the link itself: the link while
// it lives, null once its destructor began. Recursive: a callback may start a call whose
// observer runs at once on the same thread.
struct LinkLifeline {
  boost::recursive_mutex mutex;
  AlarmsProviderCommunicator* link = nullptr;
};
}  // namespace detail

class AlarmsProviderCommunicator {
 public:
  using Stub = ostrim::kova::monitoring::MonitoringProviderService::Stub;

  static const char* const kProviderEndpoint;  // "tcp://127.0.0.1:4999"

  AlarmsProviderCommunicator(EventSourceInterface& eventSource, kova::AsioKovaProvider& provider,
                             std::string sourceId);
  ~AlarmsProviderCommunicator();
  AlarmsProviderCommunicator(const AlarmsProviderCommunicator&) = delete;
  AlarmsProviderCommunicator& operator=(const AlarmsProviderCommunicator&) = delete;

  void ConnectWithAlarmsProvider(const std::string& endpoint);
  static kova::RetryPolicy ConnectionRetryPolicy();
  static kova::RetryPolicy StubRetryPolicy();

  void OnConnectionUp(const kova::rpc::ConnectionInfo& info);
  void OnConnectionClosed(const kova::net::Endpoint& endpoint, kova::rpc::CloseReason reason);
  void GetAlarmsProviderStub();
  void StubCreateDone(const boost::optional<Stub>& stub, kova::rpc::StubCreationStatus status);
  // The current stub's stream went down: the stub goes, and a new one is asked for after the
  // next stub back-off delay.
  void OnStreamDown(kova::rpc::CloseReason reason);
  // A stream-down report of the stub made `generation`-th; one about a stub that is no longer
  // the current one is ignored.
  void OnStubStreamDown(uint64_t generation, kova::rpc::CloseReason reason);
  void GetHostData();
  void RegainHostData();
  void SubscribeAfterNodeIdUpdate();
  void SubscribeToAlarmsProvider();
  bool SendScResponse(ostrim::kova::monitoring::MonitoringSubClientResponseMsg& answer);
  bool RequestSourceSync();
  bool SendEventReport(const boost::shared_ptr<ReportedEvent>& event);
  void SetSnUuid(const std::string& uuid);
  std::string GetDpuId();
  EventSourceInterface& GetEventSource() { return eventSource; }
  const std::string& GetSourceId() const { return sourceId; }

 private:
  // A client context named clientId, as every call carries.
  kova::rpc::ClientContext CallContext() const;
  // GetHostData's body; the caller holds stubMutex or is the dispatcher thread (the only writer).
  void GetHostDataLocked();
  // Arms stubTimer with the next stub back-off delay (replacing a pending retry).
  void ScheduleStubRetry();

  EventSourceInterface& eventSource;
  kova::AsioKovaProvider& provider;
  std::string sourceId;
  bool connectionUp = false;
  kova::RetryPolicy stubRetry;
  std::unique_ptr<kova::rpc::ConnectionManager> connectionManager;
  boost::optional<Stub> stub;
  uint64_t stubGeneration = 0;  // counts the stubs made; guarded by stubMutex
  bool stubCreating = false;    // a creation is in flight; dispatcher thread only
  std::string clientId;
  boost::mutex stubMutex;
  boost::shared_ptr<kova::Timer> hostDataTimer;
  boost::shared_ptr<kova::Timer> stubTimer;
  std::string dpuId;
  std::string snProxyUuid;
  std::string snHostUuid;
  std::string stubEndpoint;
  boost::shared_ptr<detail::LinkLifeline> lifeline;
};

// The text of a uuid message (first half bytes 0-7, most significant first); the nil uuid's text
// for an absent or empty message.
std::string UuidMsgText(const ostrim::kova::UuidMsg& message);
// A uuid as its message, the same halves.
void FillUuidMsg(const boost::uuids::uuid& id, ostrim::kova::UuidMsg* message);

}  // namespace monitoring
}  // namespace kova

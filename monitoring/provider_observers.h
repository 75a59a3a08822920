// The call observers of the provider link: ClientLibraryService (the Subscribe stream: full
// syncs, syncs and node id notifications from the provider) and one observer per unary method.
// Each is made with new for one call and deletes itself in CallStatus, the call's last callback.
// The provider is not authenticated: its requests are bounded (a sync's event type id uses its
// low 16 bits, unknown types and entities are answered empty) and reach no path or command.
// Threads: every callback runs on the runtime provider's user dispatcher; each reaches the link
// only through its lifeline, so a callback after the link is gone only logs.
#pragma once

#include <boost/shared_ptr.hpp>

#include "monitoring/alarms_provider_communicator.h"
#include "ostrim/kova/core.pb.h"
#include "ostrim/kova/monitoring.pb.h"
#include "rpc/call_api.h"
#include "rpc/status.h"

namespace kova {
namespace monitoring {

class ClientLibraryService : public kova::rpc::CallObserver<ostrim::kova::monitoring::MonitoringSubClientRequestMsg> {
 public:
  explicit ClientLibraryService(boost::shared_ptr<detail::LinkLifeline> lifeline);
  ~ClientLibraryService() override;

  void Next(const ostrim::kova::monitoring::MonitoringSubClientRequestMsg& request) override;
  void RemoteStatus(const kova::rpc::Status& status) override;
  void CallStatus(const kova::rpc::Status& status) override;

 private:
  void FullSync(AlarmsProviderCommunicator& link, const ostrim::kova::monitoring::MonitoringSubClientRequestMsg& request);
  void Sync(AlarmsProviderCommunicator& link, const ostrim::kova::monitoring::MonitoringSubClientRequestMsg& request);
  void NodeIdNotification(AlarmsProviderCommunicator& link,
                          const ostrim::kova::monitoring::MonitoringSubClientRequestMsg& request);

  const boost::shared_ptr<detail::LinkLifeline> lifeline;
};

class GetHostDataObserver : public kova::rpc::CallObserver<ostrim::kova::monitoring::MonitoringHostDataResponseMsg> {
 public:
  explicit GetHostDataObserver(boost::shared_ptr<detail::LinkLifeline> lifeline);
  void Next(const ostrim::kova::monitoring::MonitoringHostDataResponseMsg& answer) override;
  void RemoteStatus(const kova::rpc::Status& status) override;
  void CallStatus(const kova::rpc::Status& status) override;

 private:
  const boost::shared_ptr<detail::LinkLifeline> lifeline;
};

class SendMsgObserver : public kova::rpc::CallObserver<ostrim::kova::VoidMsg> {
 public:
  void Next(const ostrim::kova::VoidMsg& answer) override;
  void RemoteStatus(const kova::rpc::Status& status) override;
  void CallStatus(const kova::rpc::Status& status) override;
};

class ForwardSyncObserver
    : public kova::rpc::CallObserver<ostrim::kova::monitoring::MonitoringForwardSyncResponseMsg> {
 public:
  void Next(const ostrim::kova::monitoring::MonitoringForwardSyncResponseMsg& answer) override;
  void RemoteStatus(const kova::rpc::Status& status) override;
  void CallStatus(const kova::rpc::Status& status) override;
};

class ProcessEventReportObserver
    : public kova::rpc::CallObserver<ostrim::kova::monitoring::MonitoringProcessEventReportResponseMsg> {
 public:
  void Next(const ostrim::kova::monitoring::MonitoringProcessEventReportResponseMsg& answer) override;
  void RemoteStatus(const kova::rpc::Status& status) override;
  void CallStatus(const kova::rpc::Status& status) override;
};

}  // namespace monitoring
}  // namespace kova

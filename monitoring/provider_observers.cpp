/*
 * Turns the callbacks of the provider's calls into actions on the link and its event source.
 * Requests on the Subscribe stream are sorted by type into a full report, an answer about one
 * entity, or a new node id followed by a full report. A host-data answer stores the uuids and then
 * either moves on to the subscription or asks for the data again. Both of these observers reach
 * the link through WithLink, under the lifeline's mutex, while the remaining observers hold no
 * lifeline and only log. CallStatus ends each observer's life, so no callback may follow it.
 */
#include "monitoring/provider_observers.h"

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "monitoring/event_source_interface.h"
#include "monitoring/event_type.h"
#include "monitoring/log.h"
#include "monitoring/node_info_helper.h"

namespace kova {
namespace monitoring {

namespace pb = ostrim::kova::monitoring;

namespace {
// Runs body at once, on the calling thread, with the lifeline's mutex held throughout; this is why
// the callers' lambdas may capture locals and arguments by reference. With a null link the body is
// skipped silently. The mutex is recursive, so code reached from body may lock it again on the
// same thread.
template <class Body>
void WithLink(const boost::shared_ptr<detail::LinkLifeline>& lifeline, const Body& body) {
  boost::lock_guard<boost::recursive_mutex> lock(lifeline->mutex);
  if (lifeline->link) body(*lifeline->link);
}

// Writes the two 64-bit halves most significant byte first, whatever the machine's byte order. A
// high half of 0x0011223344556677 fills data[0] to data[7] with 00, 11, 22 up to 77; the low half
// fills data[8] to data[15] the same way.
boost::uuids::uuid UuidOf(const ostrim::kova::UuidMsg& message) {
  boost::uuids::uuid id;
  const uint64_t halves[2] = {message.high(), message.low()};
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) id.data[half * 8 + i] = static_cast<uint8_t>(halves[half] >> (56 - 8 * i));
  }
  return id;
}
}  // namespace

// Inside the initializer, the moved lifeline is the parameter, which hides the member of the same
// name.
ClientLibraryService::ClientLibraryService(boost::shared_ptr<detail::LinkLifeline> lifeline)
    : lifeline(std::move(lifeline)) {
  KOVA_MON_LOG(log_level::kInfo).put("ClientLibraryService constructed");
}

ClientLibraryService::~ClientLibraryService() { KOVA_MON_LOG(log_level::kInfo).put("ClientLibraryService destructed"); }

void ClientLibraryService::Next(const pb::MonitoringSubClientRequestMsg& request) {
  if (!request.has_type()) {
    KOVA_MON_LOG(log_level::kWarning).put("ClientLibraryService received the request without message type");
    return;
  }
  WithLink(lifeline, [&](AlarmsProviderCommunicator& link) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Client source = %s gets alarms provider request = %d, correlation-id = %s", link.GetSourceId().c_str(),
             static_cast<int>(request.type()), request.correlation_id().c_str());
    // Switching on the int value lets a number outside the named request types reach default,
    // where it is logged and gets no answer.
    switch (static_cast<int>(request.type())) {
      case pb::MONITORING_REQUEST_FULL_SYNC:
        FullSync(link, request);
        break;
      case pb::MONITORING_REQUEST_SYNC:
        Sync(link, request);
        break;
      case pb::MONITORING_REQUEST_NODE_ID_NOTIF:
        NodeIdNotification(link, request);
        break;
      default:
        KOVA_MON_LOG(log_level::kWarning).put("ClientLibraryService received the request with unknown message type");
        break;
    }
  });
}

// The report is requested before the answer is sent, and the status is true whatever ReportAll
// did. The copied correlation id lets the provider match the answer to its request.
void ClientLibraryService::FullSync(AlarmsProviderCommunicator& link, const pb::MonitoringSubClientRequestMsg& request) {
  link.GetEventSource().ReportAll();
  pb::MonitoringSubClientResponseMsg answer;
  answer.set_type(pb::MONITORING_RESPONSE_FULL_SYNC);
  answer.set_correlation_id(request.correlation_id());
  answer.mutable_full_sync_response()->set_status(true);
  link.SendScResponse(answer);
}

// Looks up one event type and one entity in it and answers with the state found. A request without
// its sync part is dropped unanswered; once past that check, every path sends exactly one answer.
void ClientLibraryService::Sync(AlarmsProviderCommunicator& link, const pb::MonitoringSubClientRequestMsg& request) {
  if (!request.has_sync_request()) return;
  const pb::MonitoringSyncRequestMsg& sync = request.sync_request();
  pb::MonitoringSubClientResponseMsg answer;
  answer.set_type(pb::MONITORING_RESPONSE_SYNC);
  answer.set_correlation_id(request.correlation_id());
  // This call already makes the sync part present in the answer, so an unknown event type is
  // answered with that part there but its status and context unset. The pointer belongs to answer.
  pb::MonitoringSyncResponseMsg* syncAnswer = answer.mutable_sync_response();
  // Event type ids are 16 bits wide; the provider's higher bits are not ours to read.
  boost::shared_ptr<EventType> type = link.GetEventSource().GetEventType(static_cast<uint16_t>(sync.event_type_id()));
  // The cast above keeps the low 16 bits: id 65543 (0x10007) looks up type 7, while the log shows
  // the full number.
  if (!type) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Sync request received for non-existent event-type id: %u", static_cast<unsigned>(sync.event_type_id()));
    link.SendScResponse(answer);
    return;
  }
  const boost::uuids::uuid entity = UuidOf(sync.entity_id());
  bool status = false;
  std::string context;
  if (type->GetEventInstanceStatus(entity, status, context)) {
    syncAnswer->set_status(status);
    syncAnswer->set_feature_context(context);
  } else {
    KOVA_MON_LOG(log_level::kDebug).put("Sync request received non-existent entity: %s", UuidText(entity).c_str());
    // Unlike an unknown event type, an unknown entity gets both fields set explicitly, to false
    // and an empty context.
    syncAnswer->set_status(false);
    syncAnswer->set_feature_context(std::string());
  }
  link.SendScResponse(answer);
}

void ClientLibraryService::NodeIdNotification(AlarmsProviderCommunicator& link,
                                              const pb::MonitoringSubClientRequestMsg& request) {
  const std::string text = UuidMsgText(request.node_id_notif().node_id());
  // The id is stored before ReportAll, so that whatever reads it during the full report finds the
  // new one.
  link.GetEventSource().GetNodeInfoHelper().SetNodeUuid(text);
  KOVA_MON_LOG(log_level::kInfo)
      .put("%s: node id = %s sent to source = %s", "NodeIdNotif", text.c_str(), link.GetSourceId().c_str());
  link.GetEventSource().ReportAll();
}

void ClientLibraryService::RemoteStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kInfo).put("ClientLibraryService: RemoteStatus debug message (%s)", status.ToString().c_str());
}

void ClientLibraryService::CallStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kInfo).put("ClientLibraryService: CallStatus (%s)", status.ToString().c_str());
  // The object must come from new, and nothing may touch its members after this statement; the log
  // line therefore comes first.
  delete this;
}

GetHostDataObserver::GetHostDataObserver(boost::shared_ptr<detail::LinkLifeline> lifeline)
    : lifeline(std::move(lifeline)) {}

void GetHostDataObserver::Next(const pb::MonitoringHostDataResponseMsg& answer) {
  WithLink(lifeline, [&](AlarmsProviderCommunicator& link) {
    // Stored before the node id is looked at, so the SmartNIC uuid is taken over even from an
    // answer whose node id is empty.
    link.SetSnUuid(UuidMsgText(answer.sn_uuid()));
    const std::string nodeId = UuidMsgText(answer.node_id());
    if (!nodeId.empty()) {
      link.GetEventSource().GetNodeInfoHelper().SetNodeUuid(nodeId);
      KOVA_MON_LOG(log_level::kInfo)
          .put("Got host data for client = %s: node id = %s, snic uuid = %s", link.GetSourceId().c_str(), nodeId.c_str(),
               link.GetDpuId().c_str());
      // Comes after SetNodeUuid, so the node id is already in place when the subscription step
      // begins. An empty node id leaves the stored one untouched and takes the other branch, which
      // asks for host data again.
      link.SubscribeAfterNodeIdUpdate();
    } else {
      KOVA_MON_LOG(log_level::kInfo).put("Node id is empty for client = %s", link.GetSourceId().c_str());
      link.RegainHostData();
    }
  });
}

void GetHostDataObserver::RemoteStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("Response debug message (%s)", status.ToString().c_str());
}

void GetHostDataObserver::CallStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("Received status (%s)", status.ToString().c_str());
  delete this;
}

void SendMsgObserver::Next(const ostrim::kova::VoidMsg&) {
  KOVA_MON_LOG(log_level::kInfo).put("Got sync response from provider");
}

void SendMsgObserver::RemoteStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("SendMsg: Response debug message (%s)", status.ToString().c_str());
}

void SendMsgObserver::CallStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("SendMsg: Received status (%s)", status.ToString().c_str());
  delete this;
}

// The provider's status is only logged; it changes nothing in the link and starts no retry from
// here.
void ForwardSyncObserver::Next(const pb::MonitoringForwardSyncResponseMsg& answer) {
  KOVA_MON_LOG(log_level::kInfo).put("ForwardSync: Got response from provider: %d", answer.status() ? 1 : 0);
}

void ForwardSyncObserver::RemoteStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kInfo).put("ForwardSync: Response debug message (%s)", status.ToString().c_str());
}

void ForwardSyncObserver::CallStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kInfo).put("ForwardSync: Received status (%s)", status.ToString().c_str());
  delete this;
}

void ProcessEventReportObserver::Next(const pb::MonitoringProcessEventReportResponseMsg& answer) {
  KOVA_MON_LOG(log_level::kInfo).put("Got response from provider: %d", answer.status() ? 1 : 0);
}

void ProcessEventReportObserver::RemoteStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("Response debug message (%s)", status.ToString().c_str());
}

void ProcessEventReportObserver::CallStatus(const kova::rpc::Status& status) {
  KOVA_MON_LOG(log_level::kDebug).put("Received status (%s)", status.ToString().c_str());
  delete this;
}

}  // namespace monitoring
}  // namespace kova

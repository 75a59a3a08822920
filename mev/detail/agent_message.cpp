/*
 * Handles a parsed message in two optional steps, first passing its ack to the pending queue, then
 * its notifications to the callback in one call.
 */
#include "mev/detail/agent_message.h"

#include "mev/log.h"

namespace kova {
namespace mev {
namespace detail {

MevPmClientRc HandleAgentMessage(const ostrim::kova::mev::MevServerV2Msg& msg, MevPmClientAckPendingQueue& acks,
                                 const boost::function<void(const NotifyList&)>& deliver) {
  if (msg.has_ack()) {
    KOVA_MEV_LOG(log_level::kDebug)
        .put("MevPmClientSocket::HandleServerMessage: found ack, seq %lu ts %lu",
             static_cast<unsigned long>(msg.ack().sequence()), static_cast<unsigned long>(msg.ack().timestamp()));
    MevPmClientRc rc = acks.GetMsgAcked(msg.ack().sequence(), msg.ack().timestamp());
    // The queue's result is returned unchanged, before the notifications are looked at.
    if (rc != Ok) return rc;
  }
  // The callback never gets an empty list.
  if (msg.notifications_size() > 0) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ReceiveOverSocket: found notify");
    deliver(msg.notifications());
  }
  return Ok;
}

}  // namespace detail
}  // namespace mev
}  // namespace kova

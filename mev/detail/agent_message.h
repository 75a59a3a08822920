// What the receiver does with one parsed agent message, apart from the socket: the ack is
// matched first (a mismatch drops the frame's pushes), then the pushes are delivered in order.
#pragma once

#include <boost/function.hpp>

#include "mev/mev_pm_client_ack_pending_queue.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {
namespace detail {

using NotifyList = google::protobuf::RepeatedPtrField<ostrim::kova::mev::MevServerNotifyMsg>;

// AckNotMatched when the ack matches no waiter (nothing delivered); else Ok, after `deliver`
// got the pushes (when there are any).
MevPmClientRc HandleAgentMessage(const ostrim::kova::mev::MevServerV2Msg& msg, MevPmClientAckPendingQueue& acks,
                                 const boost::function<void(const NotifyList&)>& deliver);

}  // namespace detail
}  // namespace mev
}  // namespace kova

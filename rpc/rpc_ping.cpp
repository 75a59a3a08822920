/*
 * Runs a request and response cycle over one connection as a small state machine. Run enters
 * SEND_REQUEST, whose entry action posts a task that sends the request and then sets the period
 * timer. A response in time moves to RECEIVED_RESPONSE, and the timer then starts the next cycle.
 * If the timer fires first, the state becomes RESPONSE_DELAYED and the late response itself starts
 * the next cycle. Responses are checked against request_id_ and request_time_, which describe the
 * outstanding request.
 */
#include "rpc/rpc_ping.h"

#include <utility>

#include "common/weak_callback.h"
#include "rpc/detail/watcher_name.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// Sending and checking both convert through here, so a timestamp echoed unchanged compares equal
// exactly.
uint64_t WireNanoseconds(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

RpcPing::RpcPing(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
                 kova::Dispatcher& dispatcher, const std::function<void(const std::chrono::microseconds&)>& rtt_callback,
                 const RpcPingOptions& options, std::string name_suffix)
    : RpcPing(connection, timers, dispatcher, rtt_callback, options, std::move(name_suffix),
              &std::chrono::steady_clock::now) {}

RpcPing::RpcPing(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
                 kova::Dispatcher& dispatcher, const std::function<void(const std::chrono::microseconds&)>& rtt_callback,
                 const RpcPingOptions& options, std::string name_suffix, SteadyNow now)
    : connection_(connection),
      timers_(timers),
      dispatcher_(dispatcher),
      rtt_callback_(rtt_callback),
      options_(options),
      name_(detail::WatcherName("RpcPing", connection, name_suffix)),
      now_(std::move(now)) {
  KOVA_RPC_LOG(log_level::kInfo).put("%s Create Rpc ping with options %s", name_.c_str(), options_.to_string().c_str());
}

RpcPing::~RpcPing() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s RpcPing Destroying", name_.c_str());
  ChangeState(STOP);
  KOVA_RPC_LOG(log_level::kInfo).put("%s RpcPing Destroyed", name_.c_str());
}

const char* RpcPing::StateToCStr(RpcPingState state) {
  switch (state) {
    case INACTIVE:
      return "INACTIVE";
    case SEND_REQUEST:
      return "SEND_REQUEST";
    case RECEIVED_RESPONSE:
      return "RECEIVED_RESPONSE";
    case RESPONSE_DELAYED:
      return "RESPONSE_DELAYED";
    case STOP:
      return "STOP";
  }
  return "<RpcPing::RpcPingState::INVALID>";
}

void RpcPing::Run() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s RpcPing started", name_.c_str());
  ChangeState(SEND_REQUEST);
}

// Runs the exit action, stores the new state, then runs the entry action, so entry code already
// sees the new state. A change to the current state is refused with a warning, so it can't post a
// second request task.
void RpcPing::ChangeState(RpcPingState state) {
  if (state == state_) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Can't transition to same state as current %s", name_.c_str(), StateToCStr(state_));
    return;
  }
  OnExit(state_);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%s RpcPing Changing state from %s to %s", name_.c_str(), StateToCStr(state_), StateToCStr(state));
  state_ = state;
  OnEnter(state);
}

void RpcPing::OnExit(RpcPingState) {}

void RpcPing::OnEnter(RpcPingState state) {
  switch (state) {
    case SEND_REQUEST: {
      // weak_from_this gives an empty pointer until a shared_ptr owns the object, so entering this
      // state from a constructor would post a task that finds nothing.
      boost::weak_ptr<RpcPing> weak = weak_from_this();
      dispatcher_.Post([weak] {
        // The locked pointer keeps the ping alive until the task ends, even if its owner lets go
        // meanwhile.
        boost::shared_ptr<RpcPing> self = weak.lock();
        if (!self) {
          KOVA_RPC_LOG(log_level::kWarning).put("RpcPing already destroyed");
          return;
        }
        self->SendPingRequest();
        // STOP (connection gone) runs no timer.
        if (self->state_ == STOP) return;
        // Set after the send, so the period counts from the request: with a frequency of 10 the
        // timer fires about 10 seconds later, whether or not a response came.
        self->timer_ = self->timers_.Schedule(std::chrono::seconds(self->options_.frequency),
                                              kova::WeakCallback0<RpcPing>(&RpcPing::OnTimerCallback, self));
      });
      break;
    }
    case STOP:
      timer_.reset();
      break;
    case INACTIVE:
    case RECEIVED_RESPONSE:
    case RESPONSE_DELAYED:
      break;
  }
}

void RpcPing::SendPingRequest() {
  // Taken before the message is built and sent, so the measured round trip includes the time spent
  // in Send. The same value is the timestamp the response must carry.
  request_time_ = now_();
  KovaRpcMessage message;
  ostrim::kova::rpc::KeepAliveRequestMsg* request = message.mutable_keep_alive_request();
  request->set_id(request_id_);
  request->set_timestamp(WireNanoseconds(request_time_));
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Ping - sending request %lu ts %lu", name_.c_str(), request->id(), request->timestamp());

  boost::shared_ptr<Connection> connection = connection_.lock();
  if (connection) {
    connection->Send(message, RPC_STREAM_PRIORITY_QUILLON);
    return;
  }
  KOVA_RPC_LOG(log_level::kWarning).put("%s RpcPing: connection already closed", name_.c_str());
  ChangeState(STOP);
}

// Ends the period. An answered request leads to the next one; an unanswered one is only marked
// late, and no new request goes out until its response arrives.
void RpcPing::OnTimerCallback() {
  switch (state_) {
    case SEND_REQUEST:
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Ping response not received in time. Ping request was sent %li seconds ago. Wait until response "
               "is recieved.",
               name_.c_str(), std::chrono::duration_cast<std::chrono::seconds>(now_() - request_time_).count());
      ChangeState(RESPONSE_DELAYED);
      break;
    case RECEIVED_RESPONSE:
      ChangeState(SEND_REQUEST);
      break;
    default:
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC30")
          .put("%s Not sending new ping request in %s state.", name_.c_str(), StateToCStr(state_));
      break;
  }
  // Drops the timer that just fired. The next one is set by the task posted on entering
  // SEND_REQUEST, so that task must run after this method returns; run inline, its new timer would
  // be dropped here.
  timer_.reset();
}

// Picks the next state first but enters it only once ProcessResponse accepts the response. In time
// leads to RECEIVED_RESPONSE, which waits out the period; late leads straight to SEND_REQUEST, as
// that period is already over.
bool RpcPing::HandlePingResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response) {
  RpcPingState next;
  switch (state_) {
    case SEND_REQUEST:
      next = RECEIVED_RESPONSE;
      break;
    case RESPONSE_DELAYED:
      next = SEND_REQUEST;
      break;
    default:
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC30")
          .put("%s Ping - response is unexpected in %s state", name_.c_str(), StateToCStr(state_));
      return false;
  }
  if (!ProcessResponse(response)) return false;
  ChangeState(next);
  return true;
}

bool RpcPing::ProcessResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response) {
  // The 0 is just for the log line: a response without a timestamp skips the timestamp check below
  // and is accepted on its id.
  const uint64_t ts = response.has_timestamp() ? response.timestamp() : 0;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Ping - processing response with id %lu ts %lu", name_.c_str(), response.id(), ts);
  if (response.id() != request_id_) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC32")
        .put("%s Ping - received response with unexpected request id: %lu (expected %lu)", name_.c_str(),
             response.id(), request_id_);
    return false;
  }
  // A matched id is used up: after the response to 1 the next request carries 3, and a repeated
  // response with id 1 then fails the check above.
  request_id_ += 2;
  const uint64_t expected_ts = WireNanoseconds(request_time_);
  if (response.has_timestamp() && ts != expected_ts) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC33")
        .put("%s Ping - received response with unexpected timestamp: %lu (expected %lu)", name_.c_str(), ts,
             expected_ts);
    return false;
  }
  // Integer division drops the rest: 1,234,567 ns is reported as 1234 microseconds.
  const std::chrono::microseconds rtt(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - request_time_).count() / 1000);
  // Runs before HandlePingResponse changes the state, so the callback still sees the old one.
  if (rtt_callback_) rtt_callback_(rtt);
  return true;
}

}  // namespace rpc
}  // namespace kova

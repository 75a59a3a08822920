// kova::rpc::RpcPing: measures the round-trip time of an RPC connection. Every `frequency`
// seconds it sends a KeepAliveRequestMsg with an odd id (1, 3, 5, ...: the id advances by 2 for
// every matched response) and the steady-clock send time in nanoseconds, at priority 127; the
// matching response hands the time it took, in whole microseconds, to the rtt callback. It never
// closes the connection itself: a response it refuses (false) makes the connection close with
// reason 8, and a peer that stops answering is left to the keep-alive.
// Ownership: made with boost::make_shared and owned by its connection (RpcConnection, through
// boost::shared_ptr), which calls Run once after construction; the ping holds the connection only
// weakly. Failures: the STOP state (connection gone) and the bool of HandlePingResponse, each
// with its log line.
// Threads: no lock of its own. Everything (Run, HandlePingResponse, the timers of `timers` and
// the tasks posted to `dispatcher`) runs on the connection's I/O dispatcher; timers and tasks
// hold only a weak pointer, so destroying it while they are pending is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "ostrim/kova/rpc.pb.h"
#include "rpc/connection.h"
#include "rpc/connection_options.h"

namespace kova {
namespace rpc {

class RpcPing : public boost::enable_shared_from_this<RpcPing> {
 public:
  enum RpcPingState : int32_t {
    INACTIVE = 0,           // created, not yet run
    SEND_REQUEST = 1,       // a request is (being) sent; its period timer runs
    RECEIVED_RESPONSE = 2,  // answered within the period; waiting for the period to end
    RESPONSE_DELAYED = 3,   // the period ended unanswered; no timer runs
    STOP = 4,               // finished; no timer runs
  };

  // Reads the steady clock; tests give the virtual time of their timer factory instead.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // The name is "RpcPing" + `name_suffix`, or "RpcPing[<connection id> ]" for an empty suffix
  // ("RpcPing[ ]" when the connection is already gone).
  RpcPing(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers, kova::Dispatcher& dispatcher,
          const std::function<void(const std::chrono::microseconds&)>& rtt_callback, const RpcPingOptions& options,
          std::string name_suffix);
  RpcPing(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers, kova::Dispatcher& dispatcher,
          const std::function<void(const std::chrono::microseconds&)>& rtt_callback, const RpcPingOptions& options,
          std::string name_suffix, SteadyNow now);
  RpcPing(const RpcPing&) = delete;
  RpcPing& operator=(const RpcPing&) = delete;
  // Enters STOP (the timer dropped).
  ~RpcPing();

  // Enters SEND_REQUEST: the first request goes out from a posted task. Called once.
  void Run();
  // A response with an odd id. False, state unchanged, when no request is outstanding (RPC30)
  // or the id (RPC32) or the timestamp (RPC33) is not the outstanding request's.
  bool HandlePingResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response);

  RpcPingState state() const { return state_; }

  // "INACTIVE", "SEND_REQUEST", ...; "<RpcPing::RpcPingState::INVALID>" for any other value.
  static const char* StateToCStr(RpcPingState state);

 private:
  void ChangeState(RpcPingState state);
  void OnEnter(RpcPingState state);
  void OnExit(RpcPingState state);
  void OnTimerCallback();
  void SendPingRequest();
  bool ProcessResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response);

  boost::weak_ptr<Connection> connection_;
  kova::TimerFactory& timers_;
  kova::Dispatcher& dispatcher_;
  std::function<void(const std::chrono::microseconds&)> rtt_callback_;
  RpcPingOptions options_;
  boost::shared_ptr<kova::Timer> timer_;  // the period timer
  RpcPingState state_ = INACTIVE;
  std::string name_;
  std::chrono::steady_clock::time_point request_time_ = std::chrono::steady_clock::time_point::min();
  uint64_t request_id_ = 1;  // the outstanding request's id; always odd
  SteadyNow now_;
};

}  // namespace rpc
}  // namespace kova

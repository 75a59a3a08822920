// kova::rpc::RpcKeepAlive: notices an RPC connection whose peer went silent. While frames arrive
// (OnDataMsgReceived) it stays in MONITOR; after `max_idle_time` seconds without one it sends a
// probe (a KeepAliveRequestMsg with an even id and the steady-clock send time in nanoseconds, at
// priority 127) and waits `probe_rsp_timeout` seconds for the matching response; when
// `probe_max_retry` probes went unanswered it enters CLOSE_CONNECTION and tells its owner
// through the state callback, which closes the connection with reason 7.
// Ownership: made with boost::make_shared and owned by its connection (RpcConnection, through
// boost::shared_ptr), which calls Run once after construction; the keep-alive holds the
// connection only weakly. Failures are states (STOP, CLOSE_CONNECTION) and the bool of
// HandleKeepAliveResponse (false: the connection closes with reason 8), each with its log line.
// Threads: no lock of its own. Everything (Run, OnDataMsgReceived, HandleKeepAliveResponse, the
// timers of `timers` and the tasks posted to `dispatcher`) runs on the connection's I/O
// dispatcher; timers and tasks hold only a weak pointer, so destroying it while they are
// pending is safe.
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

class RpcKeepAlive : public boost::enable_shared_from_this<RpcKeepAlive> {
 public:
  enum RpcKAState : int32_t {
    INACTIVE = 0,          // created, not yet run
    MONITOR = 1,           // watching for received frames; the idle timer runs
    SEND_PROBE = 2,        // a probe is out; the answer timer runs
    CLOSE_CONNECTION = 3,  // probes exhausted; the connection is asked to close
    STOP = 4,              // finished; no timer runs
  };

  struct Probes {
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::time_point::min();
    uint64_t last_id = 0;  // the first probe has id 2
    uint32_t count = 0;    // probes sent since MONITOR was last entered
  };

  // Reads the steady clock; tests give the virtual time of their timer factory instead.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // The name is "RpcKeepAlive" + `name_suffix`, or "RpcKeepAlive[<connection id> ]" for an empty
  // suffix ("RpcKeepAlive[ ]" when the connection is already gone).
  RpcKeepAlive(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
               kova::Dispatcher& dispatcher, const std::function<void(const RpcKAState&)>& state_callback,
               const RpcKeepaliveOptions& options, std::string name_suffix);
  RpcKeepAlive(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
               kova::Dispatcher& dispatcher, const std::function<void(const RpcKAState&)>& state_callback,
               const RpcKeepaliveOptions& options, std::string name_suffix, SteadyNow now);
  RpcKeepAlive(const RpcKeepAlive&) = delete;
  RpcKeepAlive& operator=(const RpcKeepAlive&) = delete;
  // Enters STOP (timers dropped; the callback is told).
  ~RpcKeepAlive();

  // Enters MONITOR. Called once, right after construction.
  void Run();
  // Every received frame; counts as activity only in MONITOR.
  void OnDataMsgReceived();
  // A response with an even id. False (after entering STOP) when no probe is out; a wrong id or
  // timestamp is logged and ignored (true; the probe's answer timer keeps running).
  bool HandleKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response);

  RpcKAState state() const { return state_; }

  // "INACTIVE", "MONITOR", ...; "<RpcKeepAlive::RpcKAState::INVALID>" for any other value.
  static const char* StateToCStr(RpcKAState state);

 private:
  void ChangeState(RpcKAState state);
  void OnEnter(RpcKAState state);
  void OnExit(RpcKAState state);
  // The log name and a weak pointer to the keep-alive, shared with every idle timer: the
  // callback is one pointer (no allocation per timer) and still has the name once the
  // keep-alive is gone.
  struct Identity {
    boost::weak_ptr<RpcKeepAlive> self;  // set when the first idle check is armed
    std::string name;
  };

  void ScheduleIdleCheck(int64_t seconds);
  void OnIdleConnection();
  static void OnIdleConnection_(const boost::shared_ptr<const Identity>& identity);
  void SendProbeAsync();
  void SendProbe();
  void OnProbeResponseTimeout();

  boost::weak_ptr<Connection> connection_;
  kova::TimerFactory& timers_;
  kova::Dispatcher& dispatcher_;
  std::function<void(const RpcKAState&)> state_callback_;
  RpcKeepaliveOptions options_;
  boost::shared_ptr<kova::Timer> timer_;  // idle timer in MONITOR, answer timer in SEND_PROBE
  RpcKAState state_ = INACTIVE;
  boost::shared_ptr<Identity> identity_;  // holds the name for log lines
  std::chrono::steady_clock::time_point last_data_time_ = std::chrono::steady_clock::time_point::min();
  Probes probes_;
  SteadyNow now_;
};

}  // namespace rpc
}  // namespace kova

// The transport-independent side of the link to the local health agent: the link's dispatcher
// and timer factory, the process name, the "start"/"stop" commands, the process heartbeat and
// its "heartbeat.threshold", event (un)registration and the hand-off of the agent's pushes to
// the event registry. MevPmClientSocket supplies the three sends.
// Threads: sends from any thread; the heartbeat runs on the dispatcher; ReceiveRemoteEvents on
// the link's receiver thread. Must be owned by a boost::shared_ptr before Start (else
// boost::bad_weak_ptr). Sends report MevPmClientRc and never throw.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "mev/mev_event_type.h"
#include "mev/mev_pm_client_rc.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

class MevPmClientConnection : public boost::enable_shared_from_this<MevPmClientConnection> {
 public:
  explicit MevPmClientConnection(std::string procName);
  virtual ~MevPmClientConnection();
  MevPmClientConnection(const MevPmClientConnection&) = delete;
  MevPmClientConnection& operator=(const MevPmClientConnection&) = delete;

  // Runs the dispatcher on (thread setting + 1) threads and hooks into the registry.
  virtual void Start();
  // Unhooks from the registry and stops the dispatcher (forced), waiting for its threads unless
  // called on one of them (they are joined by the next stop or the destruction then).
  virtual void Stop();
  virtual MevPmClientRc SendMetric(boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> msg, bool withAck) = 0;
  virtual MevPmClientRc SendEvent(boost::shared_ptr<ostrim::kova::mev::MevClientEventMsg> msg) = 0;
  virtual MevPmClientRc SendCollectedMetric(boost::shared_ptr<ostrim::kova::mev::MevCollectedMetricMsg> msg) = 0;

  // A NO-USE metric whose key is `command`, sent acked.
  MevPmClientRc SendCommand(std::string command);
  MevPmClientRc SendRegisterEvents(MevEventVector& events);
  MevPmClientRc SendUnregisterEvents(MevEventVector& events);

  // A repeating aligned "heartbeat" every `interval` s, then "heartbeat.threshold" = threshold.
  void StartProcessHeartbeat(int interval, int threshold);
  void StopProcessHeartbeat();
  // Sends the current threshold, acked (result dropped).
  void SendHeartbeatThreshold();
  void SendHeartbeatMessage();

  // Hands the agent's pushes, in order, to the registry.
  void ReceiveRemoteEvents(google::protobuf::RepeatedPtrField<ostrim::kova::mev::MevServerNotifyMsg> events);

  std::string GetProcName() const;

 protected:
  std::string procName_;
  mutable std::mutex nameMutex_;
  std::unique_ptr<AsioDispatcher> dispatcher_;
  boost::shared_ptr<TimerFactory> timerFactory_;
  int threadSetting_ = 0;

 private:
  int heartbeatThreshold_ = 0;
  std::recursive_mutex heartbeatMutex_;
  std::mutex heartbeatTimerMutex_;  // guards heartbeatTimer_
  boost::shared_ptr<Timer> heartbeatTimer_;
};

}  // namespace mev
}  // namespace kova

// The process's one link to the local health agent: a TCP connection to 127.0.0.1:1236 kept up
// by an aligned 3 s connect timer on the reconnect schedule, announcing the process after every
// connect, sending client frames acked or not, and reading the agent's frames on a receiver
// thread (acknowledgements to the ack queue, pushes to the event registry).
// Threads: sends from any thread (frames never interleave); connect ticks on the connection's
// dispatcher; one receiver thread per connection. Every operation reports MevPmClientRc and
// never throws. Sets SIGPIPE to be ignored for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "mev/mev_pm_client_ack_pending_queue.h"
#include "mev/mev_pm_client_connection.h"

namespace kova {
namespace mev {

// Log backoff of the two send paths: the calls that may log, counted since the last reset.
extern const int log_backoff[7];

class MevPmClientSocket : public MevPmClientConnection {
 public:
  // The process-wide instance, created on the first call; with `update` a later call renames it.
  static boost::shared_ptr<MevPmClientSocket> GetInstance(const std::string& name, const bool& update);
  // Drops the process-wide reference; holders keep their instance until they let it go.
  static void ReleaseInstance();
  // Drops the process-wide reference when it is `link` and no client uses `link` any more.
  static void ReleaseInstanceIfUnused(const boost::shared_ptr<MevPmClientSocket>& link);

  explicit MevPmClientSocket(std::string procName);
  ~MevPmClientSocket() override;

  // Counted: only the first Start connects, only the matching last Stop sends "stop" and closes.
  void Start() override;
  void Stop() override;

  MevPmClientRc SendMetric(boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> msg, bool withAck) override;
  MevPmClientRc SendEvent(boost::shared_ptr<ostrim::kova::mev::MevClientEventMsg> msg) override;
  MevPmClientRc SendCollectedMetric(boost::shared_ptr<ostrim::kova::mev::MevCollectedMetricMsg> msg) override;

  // Replaces the name; a live link sends "stop" and closes, the next connect announces the name.
  void UpdateProcName(const std::string& name);
  // The current sequence, then increments it.
  uint64_t GetSequence();

  // Writes `msg` and waits (at most 10 s) for the agent's acknowledgement.
  MevPmClientRc SendWithObserver(boost::shared_ptr<ostrim::kova::mev::MevClientV2Msg> msg);
  MevPmClientRc SendWithoutObserver(boost::shared_ptr<ostrim::kova::mev::MevClientV2Msg> msg);

  // One connect-timer tick; after a connect it posts AnnounceProcedure and returns.
  void StartOrConnectProcedure();
  // After the connect of `generation`: the random sleep, "start", "heartbeat.threshold", the
  // registrations.
  void AnnounceProcedure(uint64_t generation);
  bool IsConnected() const { return _connected.load(std::memory_order_acquire); }
  const boost::shared_ptr<MevPmClientAckPendingQueue>& AckQueue() const { return _ackQueue; }

  // Handles one parsed agent message: the ack first (a mismatch drops the pushes), then pushes.
  MevPmClientRc HandleServerMessage(boost::shared_ptr<ostrim::kova::mev::MevServerV2Msg> msg);

 private:
  void InitializeSequence();
  void StartSocketConnTimer();
  void StopSocketConnTimer();
  void StopProcedure();
  MevPmClientRc ConnectSocket();
  void CloseSocket();
  MevPmClientRc SendOverSocket(uint32_t length, const uint8_t* frame, bool* cut);
  MevPmClientRc SendClientMsg(const ostrim::kova::mev::MevClientV2Msg& msg, bool* cut);
  void ReceiveOverSocket(uint64_t generation);
  boost::shared_ptr<ostrim::kova::mev::MevClientV2Msg> NewClientMsg();
  // Takes the link lock; on the receiver thread gives up once the link is down (a closer may be
  // joining it while holding the lock).
  bool LockUnlessClosed(std::unique_lock<std::recursive_mutex>* lock);

  std::atomic<int> _socket{-1};
  std::recursive_mutex _linkMutex;
  std::vector<uint8_t> _frame;  // the frame being written; under the link lock
  std::atomic<bool> _connected{false};
  std::thread _receiver;
  std::atomic<std::thread::id> _receiverId{};
  // Bumped on every connect, so a receiver of an earlier connection never handles a later one.
  std::atomic<uint64_t> _generation{0};
  boost::shared_ptr<MevPmClientAckPendingQueue> _ackQueue;
  std::atomic<uint64_t> _sequence{0};
  std::atomic<uint32_t> _users{0};
  std::atomic<bool> _stopped{true};
  int _recvPollFd = -1;
  std::mutex _timerMutex;
  boost::shared_ptr<Timer> _connTimer;
  std::atomic<bool> _timerStopped{true};
};

}  // namespace mev
}  // namespace kova

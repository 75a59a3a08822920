// The one-shot waiter of an acknowledged send: the sender waits on it (at most its time-out),
// the receiver thread wakes it when the agent's acknowledgement matches.
// Threads: Wait on the sender's thread, Wake from any thread; shared by sender and ack queue.
#pragma once

#include <future>

#include "mev/mev_pm_client_rc.h"

namespace kova {
namespace mev {

class MevPmClientCallObserver {
 public:
  explicit MevPmClientCallObserver(int timeoutSeconds = 10);
  ~MevPmClientCallObserver();
  MevPmClientCallObserver(const MevPmClientCallObserver&) = delete;
  MevPmClientCallObserver& operator=(const MevPmClientCallObserver&) = delete;

  // The value given to Wake, or AckTimeout once the time-out has passed. Call once.
  MevPmClientRc Wait();
  // Fulfils the waiter; a second Wake is logged ("catch exception") and ignored.
  void Wake(MevPmClientRc rc);

 private:
  std::promise<MevPmClientRc> promise_;
  std::future<MevPmClientRc> future_;
  int timeout_;
};

}  // namespace mev
}  // namespace kova

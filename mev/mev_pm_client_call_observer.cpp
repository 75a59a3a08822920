/*
 * Turns a promise and its future into a wait with a time limit. Wake stores the result and Wait
 * reads it, so a result stored before Wait begins is returned at once.
 */
#include "mev/mev_pm_client_call_observer.h"

#include <chrono>

#include "mev/log.h"

namespace kova {
namespace mev {

// future_ is initialised from promise_, so promise_ must stay declared first in the class.
MevPmClientCallObserver::MevPmClientCallObserver(int timeoutSeconds)
    : future_(promise_.get_future()), timeout_(timeoutSeconds) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::MevPmClientCallObserver");
}

MevPmClientCallObserver::~MevPmClientCallObserver() {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::~MevPmClientCallObserver");
}

MevPmClientRc MevPmClientCallObserver::Wait() {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::Wait: start");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
  std::future_status status = future_.wait_until(deadline);
  if (status == std::future_status::ready) {
    // get() gives up the future's shared state, which is why a second Wait is not allowed.
    MevPmClientRc rc = future_.get();
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::Wait: status %s", "ready");
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::Wait: rc %d", static_cast<int>(rc));
    return rc;
  }
  const char* text = status == std::future_status::timeout ? "timeout" : "defered";
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::Wait: status %s", text);
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientCallObserver::Wait: not ready %s", text);
  return AckTimeout;
}

void MevPmClientCallObserver::Wake(MevPmClientRc rc) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientCallObserver::Wake: rc %d", static_cast<int>(rc));
  // set_value throws once a value is present; catching that here keeps the exception from the
  // thread that delivers the acknowledgement.
  try {
    promise_.set_value(rc);
  } catch (const std::future_error& e) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientCallObserver::Wake: catch exception %s", e.what());
  }
}

}  // namespace mev
}  // namespace kova

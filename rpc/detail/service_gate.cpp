#include "rpc/detail/service_gate.h"

#include <algorithm>
#include <vector>

namespace kova {
namespace rpc {
namespace detail {

namespace {

// The gates this thread is inside, innermost last: Close does not wait for its own thread.
std::vector<const ServiceGate*>& EnteredHere() {
  thread_local std::vector<const ServiceGate*> entered;
  return entered;
}

}  // namespace

ServiceGate::Pass::Pass(ServiceGate& gate) : gate_(gate) {
  std::lock_guard<std::mutex> lock(gate.mutex_);
  if (!gate.service_) return;
  service_ = gate.service_;
  ++gate.inside_;
  EnteredHere().push_back(&gate);
}

ServiceGate::Pass::~Pass() {
  if (!service_) return;
  EnteredHere().pop_back();
  std::lock_guard<std::mutex> lock(gate_.mutex_);
  --gate_.inside_;
  gate_.left_.notify_all();
}

void ServiceGate::Close() {
  const std::vector<const ServiceGate*>& entered = EnteredHere();
  const unsigned mine = static_cast<unsigned>(std::count(entered.begin(), entered.end(), this));
  std::unique_lock<std::mutex> lock(mutex_);
  service_ = nullptr;
  left_.wait(lock, [&] { return inside_ <= mine; });
}

}  // namespace detail
}  // namespace rpc
}  // namespace kova

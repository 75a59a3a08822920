/*
 * Counts pending socket completions in one atomic number: a request adds one, a completion takes
 * one away, and each change is traced under the caller's label.
 */
#include "net/callback_count.h"

#include "net/log.h"

namespace kova {
namespace net {

void CallbackCount::cb_requested(const std::string& label) {
  const uint16_t now = static_cast<uint16_t>(outstanding_.fetch_add(1, std::memory_order_seq_cst) + 1);
  KOVA_NET_LOG(log_level::kTrace).put("[%s] Outstanding rw callback count increased [%u]", label.c_str(),
                                      static_cast<unsigned>(now));
}

void CallbackCount::cb_invoked(const std::string& label) {
  uint16_t seen = outstanding_.load(std::memory_order_seq_cst);
  // Test and subtraction as one step, so two completions together never go below 0.
  while (seen != 0) {
    // A failed exchange reloads seen, so the test for 0 is repeated. With the count at 1, two
    // completions at once leave it at 0, and the later one logs the warning.
    if (outstanding_.compare_exchange_weak(seen, static_cast<uint16_t>(seen - 1), std::memory_order_seq_cst)) {
      KOVA_NET_LOG(log_level::kTrace).put("[%s] Outstanding rw callback count decreased [%u]", label.c_str(),
                                          static_cast<unsigned>(seen - 1));
      return;
    }
  }
  KOVA_NET_LOG(log_level::kWarning).put("[%s] No Outstanding callback.", label.c_str());
}

uint16_t CallbackCount::get_outstanding_count() const { return outstanding_.load(std::memory_order_seq_cst); }

}  // namespace net
}  // namespace kova

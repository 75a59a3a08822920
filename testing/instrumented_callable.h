// Test helper: a callable that counts its copies, moves, calls and destructions in counters it
// shares with the test, to show what a dispatcher or timer does with the callbacks it is given
// (queued callbacks destroyed unrun, no copy per expiry, ...).
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace kova {
namespace testing {

struct CallableCounts {
  std::atomic<int> copies{0};        // copy constructions and copy assignments
  std::atomic<int> moves{0};         // move constructions and move assignments
  std::atomic<int> calls{0};
  std::atomic<int> destructions{0};  // of every instance, moved-from ones included
  std::atomic<int> alive{0};         // instances holding these counts now

  std::string ToString() const;
};

// Callable with any arguments (ignored); every instance made from one original shares its counts.
class InstrumentedCallable {
 public:
  InstrumentedCallable();
  explicit InstrumentedCallable(std::shared_ptr<CallableCounts> counts);
  InstrumentedCallable(const InstrumentedCallable& other);
  InstrumentedCallable(InstrumentedCallable&& other) noexcept;
  InstrumentedCallable& operator=(const InstrumentedCallable& other);
  InstrumentedCallable& operator=(InstrumentedCallable&& other) noexcept;
  ~InstrumentedCallable();

  template <class... Args>
  void operator()(Args&&...) const {
    counts_->calls.fetch_add(1);
  }

  const std::shared_ptr<CallableCounts>& counts() const { return counts_; }

 private:
  void Rebind(const std::shared_ptr<CallableCounts>& counts);

  std::shared_ptr<CallableCounts> counts_;
};

}  // namespace testing
}  // namespace kova

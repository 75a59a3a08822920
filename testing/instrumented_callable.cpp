/*
 * Keeps the shared counters in step with the life of each instance. Constructors raise alive and
 * the destructor lowers it, while assignment goes through Rebind, which moves the instance from
 * one set of counters to the other. One original copied once gives copies 1 and alive 2.
 */
#include "testing/instrumented_callable.h"

#include <cstdio>

namespace kova {
namespace testing {

std::string CallableCounts::ToString() const {
  char text[128];
  // With 32-bit ints the text is at most 108 characters, so it fits. The counters are loaded one
  // by one, not as a single snapshot.
  std::snprintf(text, sizeof text, "{copies: %d, moves: %d, calls: %d, destructions: %d, alive: %d}",
                copies.load(), moves.load(), calls.load(), destructions.load(), alive.load());
  return text;
}

InstrumentedCallable::InstrumentedCallable() : InstrumentedCallable(std::make_shared<CallableCounts>()) {}

InstrumentedCallable::InstrumentedCallable(std::shared_ptr<CallableCounts> counts) : counts_(std::move(counts)) {
  counts_->alive.fetch_add(1);
}

InstrumentedCallable::InstrumentedCallable(const InstrumentedCallable& other) : counts_(other.counts_) {
  counts_->copies.fetch_add(1);
  counts_->alive.fetch_add(1);
}

// A moved-from instance keeps the counts, so its destruction is still counted.
InstrumentedCallable::InstrumentedCallable(InstrumentedCallable&& other) noexcept : counts_(other.counts_) {
  counts_->moves.fetch_add(1);
  counts_->alive.fetch_add(1);
}

InstrumentedCallable& InstrumentedCallable::operator=(const InstrumentedCallable& other) {
  // Rebinding first makes the copy count on the source's counters, not on those being left.
  Rebind(other.counts_);
  counts_->copies.fetch_add(1);
  return *this;
}

InstrumentedCallable& InstrumentedCallable::operator=(InstrumentedCallable&& other) noexcept {
  Rebind(other.counts_);
  counts_->moves.fetch_add(1);
  return *this;
}

InstrumentedCallable::~InstrumentedCallable() {
  counts_->destructions.fetch_add(1);
  counts_->alive.fetch_sub(1);
}

void InstrumentedCallable::Rebind(const std::shared_ptr<CallableCounts>& counts) {
  if (counts == counts_) return;
  // Must come before the pointer is replaced, which may free the old counters.
  counts_->alive.fetch_sub(1);
  counts_ = counts;
  counts_->alive.fetch_add(1);
}

}  // namespace testing
}  // namespace kova

/*
 * Keeps two texts under one spin lock: writers change the current one, collection copies it to the
 * previous one, and readers choose between them with the live flag.
 */
#include "metrics/metric_string.h"

#include <mutex>
#include <utility>

#include "metrics/serializer.h"

namespace kova {
namespace metrics {

MetricString::MetricString(std::string initial) : MetricValue(kTypeCode), current_(std::move(initial)) {}

MetricString::~MetricString() {
  std::lock_guard<SpinLock> guard(lock_);
  // Swapping with an empty temporary also gives up the string's storage, which clear would
  // normally keep.
  std::string().swap(current_);
  std::string().swap(previous_);
}

void MetricString::update(const std::string& text) {
  std::lock_guard<SpinLock> guard(lock_);
  current_ = text;
}

MetricString& MetricString::operator+=(const std::string& text) {
  std::lock_guard<SpinLock> guard(lock_);
  current_ += text;
  return *this;
}

std::string MetricString::current() const {
  std::lock_guard<SpinLock> guard(lock_);
  return current_;
}

std::string MetricString::previous() const {
  std::lock_guard<SpinLock> guard(lock_);
  return previous_;
}

std::string MetricString::string(bool live) {
  std::lock_guard<SpinLock> guard(lock_);
  return live ? current_ : previous_;
}

void MetricString::reset_impl() {
  std::lock_guard<SpinLock> guard(lock_);
  reset_base();
  // The previous text is left alone: after update("a"), collect and reset, the live text is empty
  // and the collected one is still "a".
  current_.clear();
}

void MetricString::collect_impl() {
  std::lock_guard<SpinLock> guard(lock_);
  reset_base();
  // A copy, not a move: the current text carries over, so a text set once is collected again in
  // each later window.
  previous_ = current_;
}

void MetricString::serialize_impl(Serializer& serializer, bool live) const {
  std::lock_guard<SpinLock> guard(lock_);
  serializer.set_str(live ? current_ : previous_);
}

}  // namespace metrics
}  // namespace kova

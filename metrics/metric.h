// Metric handles: a typed handle finds or creates its key's value of counter class T, checks
// that the value found is a T and keeps key and value alive while it lives. With tags, the value
// lives on the key's instance subkey named by the tag text. LatencyStopwatchT records the
// microseconds of one scope into a latency counter. Header templates, compiled by every user.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/string_format.h"
#include "metrics/counters.h"
#include "metrics/log.h"
#include "metrics/metric_key.h"
#include "metrics/metric_value.h"
#include "metrics/tags.h"

namespace kova {
namespace metrics {

template <class T>
class Metric {
 public:
  // Throws std::runtime_error "Metric: wrong value type (<found> != <T's>)", logged at level 2
  // with "errorCode:MXLIB200", when the key (or, with tags, its instance) holds a value of
  // another class. With tags the plain key also gets a T, and is checked first.
  explicit Metric(const boost::intrusive_ptr<MetricKey>& key, const tags& tags = metrics::tags()) : key_(key) {
    check_or_create_value(detail::create0<T>());
    if (!tags.empty()) {
      counter_ = nullptr;
      value_.reset();
      key_ = key_->instance(tags.to_string());
      check_or_create_value(detail::create0<T>());
    }
  }
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  T& operator*() const { return *counter_; }
  T* operator->() const { return counter_; }
  T* counter() const { return counter_; }
  const boost::intrusive_ptr<MetricKey>& key() const { return key_; }
  const boost::intrusive_ptr<MetricValue>& value() const { return value_; }

  template <class Factory>
  void check_or_create_value(const Factory& factory) {
    value_ = key_->get_or_create_value(factory);
    T* counter = value_->type_code() == T::kTypeCode ? dynamic_cast<T*>(value_.get()) : nullptr;
    if (counter == nullptr) {
      std::string message = string_format("Metric: wrong value type (%lu != %lu)",
                                           static_cast<unsigned long>(value_->type_code()),
                                           static_cast<unsigned long>(T::kTypeCode));
      KOVA_METRICS_CLIENT_LOG(kova::log_level::kError).tag("errorCode:MXLIB200").put("%s", message.c_str());
      throw std::runtime_error(message);
    }
    counter_ = counter;
  }

 private:
  // Destroyed in reverse: the value is released before the key.
  boost::intrusive_ptr<MetricKey> key_;
  boost::intrusive_ptr<MetricValue> value_;
  T* counter_ = nullptr;
};

// Records the whole microseconds between its construction and destruction as one sample.
template <class C>
class LatencyStopwatchT {
 public:
  explicit LatencyStopwatchT(C& counter) : counter_(&counter), start_(std::chrono::steady_clock::now()) {}
  explicit LatencyStopwatchT(const Metric<C>& metric) : LatencyStopwatchT(*metric) {}
  ~LatencyStopwatchT() {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    counter_->update(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                     1000);
  }
  LatencyStopwatchT(const LatencyStopwatchT&) = delete;
  LatencyStopwatchT& operator=(const LatencyStopwatchT&) = delete;

 private:
  C* counter_;
  std::chrono::steady_clock::time_point start_;
};

// Compiled into libkova-metrics; other libraries link these instead of making their own.
extern template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<UnitCounterT<uint64_t>>&);
extern template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<LatencyCounterT<latency_aggregators>>&);
extern template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<SimpleUnitCounterT<uint64_t>>&);

}  // namespace metrics
}  // namespace kova

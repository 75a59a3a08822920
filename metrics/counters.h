// Counters: metric values that aggregate what the program records into two windows, the live
// one that updates go into and the one closed by the last collection. Updates come from any
// thread, take the counter's one-byte spin lock and allocate nothing. Header code, compiled
// into every library that counts; BaseCounter takes further value policies and aggregator sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/spin_lock.h"
#include "metrics/aggregation.h"
#include "metrics/metric_value.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {

namespace detail {
// A window: the value policy's data (none for no_value), then each aggregate of the set.
template <class ValuePolicy, class Kinds>
struct slot_of;
template <class ValuePolicy, class... Kinds>
struct slot_of<ValuePolicy, std::tuple<Kinds...>> {
  using type = std::tuple<ValuePolicy, Kinds...>;
};
template <class... Kinds>
struct slot_of<aggregation::no_value, std::tuple<Kinds...>> {
  using type = std::tuple<Kinds...>;
};
}  // namespace detail

namespace detail {
template <class Slot>
struct plain_text;
template <class... Kinds>
struct plain_text<std::tuple<Kinds...>>
    : std::conjunction<aggregation::detail::writes_plain_text<std::decay_t<Kinds>>...> {};
}  // namespace detail

template <class T, class ValuePolicy, class Aggregators>
class BaseCounter : public MetricValue {
  static_assert(std::is_unsigned<T>::value && sizeof(T) <= sizeof(uint64_t),
                "counter values are unsigned integers of at most 64 bits");

 public:
  using value_type = T;
  using value_policy = ValuePolicy;
  using aggregators = Aggregators;
  using slot_type = typename detail::slot_of<ValuePolicy, typename Aggregators::kinds>::type;

  // Records one value into the live window.
  void update(T v) {
    std::lock_guard<SpinLock> guard(lock_);
    record(slots_[current_], v);
  }

  // Records last + 1 (policy value_last).
  BaseCounter& operator++() {
    static_assert(std::is_same<ValuePolicy, aggregation::value_last>::value, "needs the value_last policy");
    std::lock_guard<SpinLock> guard(lock_);
    slot_type& slot = slots_[current_];
    record(slot, static_cast<T>(static_cast<T>(std::get<aggregation::value_last>(slot).last) + 1));
    return *this;
  }

  // Records last - n, wrapping below zero (policy value_last).
  BaseCounter& operator-=(T n) {
    static_assert(std::is_same<ValuePolicy, aggregation::value_last>::value, "needs the value_last policy");
    std::lock_guard<SpinLock> guard(lock_);
    slot_type& slot = slots_[current_];
    record(slot, static_cast<T>(static_cast<T>(std::get<aggregation::value_last>(slot).last) - n));
    return *this;
  }

  const std::string& units() const { return units_; }

  std::string string(bool live) override {
    std::lock_guard<SpinLock> guard(lock_);
    if (!live) return text(slots_[previous_]);
    derive(slots_[current_]);
    return text(slots_[current_]);
  }

  void reset_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    reset_base();
    for_each(slots_[current_], [](auto& kind) { decltype(traits_of(kind))::reset(kind); });
  }

  void collect_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    slot_type& closing = slots_[current_];
    derive(closing);
    reset_base();
    open(slots_[previous_], closing, std::make_index_sequence<std::tuple_size<slot_type>::value>());
    std::swap(current_, previous_);
  }

  void serialize_impl(Serializer& serializer, bool live) const override {
    std::lock_guard<SpinLock> guard(lock_);
    const slot_type& slot = slots_[live ? current_ : previous_];
    serializer.set_units(units_);
    // A registry walk serializes every key in turn: the text goes through one buffer per thread.
    thread_local std::string buffer;
    buffer.clear();
    append_text(buffer, slot);
    serializer.set_str(buffer);
    for_each(slot, [&serializer](const auto& kind) { serializer.set_impl(kind); });
  }

 protected:
  BaseCounter(uint64_t type_code, std::string units) : MetricValue(type_code), units_(std::move(units)) {}

  template <class Kind>
  static aggregation::aggregate_traits<std::decay_t<Kind>> traits_of(const Kind&);

  template <class Slot, class F>
  static void for_each(Slot& slot, F&& f) {
    std::apply([&f](auto&... kinds) { (f(kinds), ...); }, slot);
  }

  static void record(slot_type& slot, T v) {
    for_each(slot, [&slot, v](auto& kind) {
      decltype(traits_of(kind))::record(kind, slot, static_cast<uint64_t>(v));
    });
  }

  // Derived aggregates of a window, from its age on the steady clock in whole milliseconds.
  void derive(slot_type& slot) const {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - steady_start());
    uint64_t elapsed_ms = age.count() > 0 ? static_cast<uint64_t>(age.count()) : 0;
    for_each(slot, [&slot, elapsed_ms](auto& kind) { decltype(traits_of(kind))::derive(kind, slot, elapsed_ms); });
  }

  template <size_t... I>
  static void open(slot_type& fresh, const slot_type& closed, std::index_sequence<I...>) {
    (decltype(traits_of(std::get<I>(fresh)))::open(std::get<I>(fresh), std::get<I>(closed)), ...);
  }

  std::string text(const slot_type& slot) const {
    std::string out;
    append_text(out, slot);
    return out;
  }

  // Appends the window's text to `out`: written directly when every kind can and the global
  // locale is the classic one (a new stream would format with it), otherwise through a stream.
  void append_text(std::string& out, const slot_type& slot) const {
    if constexpr (detail::plain_text<slot_type>::value) {
      if (std::locale() == std::locale::classic()) {
        aggregation::detail::text_writer writer(out);
        write_text(writer, slot);
        return;
      }
    }
    std::ostringstream os;
    write_text(os, slot);
    out += os.str();
  }

  template <class Out>
  void write_text(Out& os, const slot_type& slot) const {
    if (!units_.empty()) os << "units: " << units_ << ", ";
    bool first = true;
    for_each(slot, [&os, &first](const auto& kind) {
      if (!first) os << ", ";
      first = false;
      decltype(traits_of(kind))::text(os, kind);
    });
  }

  mutable SpinLock lock_;
  std::string units_;
  slot_type slots_[2] = {};
  uint64_t current_ = 0;
  uint64_t previous_ = 1;
};

// Type code of a LatencyCounterT instance, one per aggregator set.
template <class Aggregators>
struct latency_counter_type_code;
template <>
struct latency_counter_type_code<latency_aggregators> : std::integral_constant<uint64_t, 0xD80000000ULL> {};

// Last value, count, min and max per window; the last value carries over.
template <class T>
class UnitCounterT : public BaseCounter<T, aggregation::value_last, unit_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0x180000000ULL;
  explicit UnitCounterT(std::string units = std::string())
      : BaseCounter<T, aggregation::value_last, unit_aggregators>(kTypeCode, std::move(units)) {}
};

// Samples in microseconds ("µs"); the last sample restarts at 0 in each window.
template <class Aggregators>
class LatencyCounterT : public BaseCounter<uint64_t, aggregation::sample_last, Aggregators> {
 public:
  static constexpr uint64_t kTypeCode = latency_counter_type_code<Aggregators>::value;
  LatencyCounterT() : BaseCounter<uint64_t, aggregation::sample_last, Aggregators>(kTypeCode, "\xC2\xB5s") {}
};

// Byte counts: last, count, minimum, maximum and the sum as a double, one sample per write.
struct cumulative_size_aggregators
    : aggregation::set<aggregation::sample_num, aggregation::sample_min_max, aggregation::sample_sum> {};

template <class T>
class CumulativeSizeCounterT : public BaseCounter<T, aggregation::sample_last, cumulative_size_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0xD80000000ULL;
  CumulativeSizeCounterT() : BaseCounter<T, aggregation::sample_last, cumulative_size_aggregators>(kTypeCode, "B") {}
};

// The last value alone.
template <class T>
class SimpleUnitCounterT : public BaseCounter<T, aggregation::value_last, aggregation::empty_set> {
 public:
  static constexpr uint64_t kTypeCode = 0;
  explicit SimpleUnitCounterT(std::string units = std::string())
      : BaseCounter<T, aggregation::value_last, aggregation::empty_set>(kTypeCode, std::move(units)) {}
};

// Events per window and per second.
class FrequencyCounter : public BaseCounter<uint64_t, aggregation::no_value, frequency_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0x2080000000ULL;
  explicit FrequencyCounter(std::string units = std::string())
      : BaseCounter<uint64_t, aggregation::no_value, frequency_aggregators>(kTypeCode, std::move(units)) {}

  // Counts one event.
  FrequencyCounter& operator++() {
    update(1);
    return *this;
  }
};

// Sum per window and per second; update(v) adds v to the live window's sum.
class RateCounter : public BaseCounter<uint64_t, aggregation::no_value, rate_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0x1800000000ULL;
  explicit RateCounter(std::string units = std::string())
      : BaseCounter<uint64_t, aggregation::no_value, rate_aggregators>(kTypeCode, std::move(units)) {}
};

}  // namespace metrics
}  // namespace kova

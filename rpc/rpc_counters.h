// The counter classes of the RPC connection statistics, compiled only into the RPC library:
// round-trip times with values kept since creation (HistoricalLatencyCounterT), transmit queue
// levels with their time-weighted average (QueueSizeCounterT) and queue waiting times with a
// 512-sample reservoir for the 95th and 99th percentiles (LatencyCounterT over
// queue_latency_stats_aggregators). Windows, texts and serialization follow BaseCounter.
// Threads: updates from any thread take only the counter's spin lock and allocate nothing but
// the reservoir's one growth to 512 samples. Clock: QueueSizeCounterT reads its Clock (the
// steady clock; tests give a manual one) for level changes and window stamps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/counters.h"
#include "rpc/rpc_aggregation.h"

namespace kova {
namespace metrics {

// Round-trip times in microseconds: last value, per-window samples and values since creation.
class HistoricalLatencyCounterT
    : public BaseCounter<uint64_t, aggregation::value_last, historical_latency_aggregators> {
 public:
  static constexpr uint64_t kTypeCode = 0xD8000D800ULL;
  HistoricalLatencyCounterT()
      : BaseCounter<uint64_t, aggregation::value_last, historical_latency_aggregators>(kTypeCode, "\xC2\xB5s") {}
};

template <>
struct latency_counter_type_code<queue::detail::queue_latency_stats_aggregators>
    : std::integral_constant<uint64_t, 0x180D80001801ULL> {};

// Queue waiting times in microseconds. Besides its two windows it keeps a reservoir of at most
// 512 samples of the live window, drawn with its own MT19937 (default seed 5489), from which
// the percentiles are derived when a window closes or the live text is read.
template <>
class LatencyCounterT<queue::detail::queue_latency_stats_aggregators>
    : public BaseCounter<uint64_t, aggregation::sample_last, queue::detail::queue_latency_stats_aggregators> {
  using Base = BaseCounter<uint64_t, aggregation::sample_last, queue::detail::queue_latency_stats_aggregators>;

 public:
  static constexpr uint64_t kTypeCode = latency_counter_type_code<queue::detail::queue_latency_stats_aggregators>::value;
  static constexpr size_t kReservoirSize = 512;

  LatencyCounterT() : Base(kTypeCode, "\xC2\xB5s") {}

  void update(uint64_t v) {
    std::lock_guard<SpinLock> guard(lock_);
    slot_type& slot = slots_[current_];
    record(slot, v);
    keep_sample(std::get<aggregation::sample_num>(slot).count, v);
  }

  std::string string(bool live) override {
    std::lock_guard<SpinLock> guard(lock_);
    if (!live) return text(slots_[previous_]);
    derive_slot(slots_[current_]);
    return text(slots_[current_]);
  }

  void reset_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    reset_base();
    for_each(slots_[current_], [](auto& kind) { decltype(traits_of(kind))::reset(kind); });
    reservoir_.clear();
  }

  void collect_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    slot_type& closing = slots_[current_];
    derive_slot(closing);
    reset_base();
    open(slots_[previous_], closing, std::make_index_sequence<std::tuple_size<slot_type>::value>());
    std::swap(current_, previous_);
    reservoir_.clear();
  }

  // Samples held for the live window (at most kReservoirSize).
  size_t reservoir_size() const {
    std::lock_guard<SpinLock> guard(lock_);
    return reservoir_.size();
  }

 private:
  // n: the window's sample count including v.
  void keep_sample(uint64_t n, uint64_t v) {
    if (reservoir_.size() < kReservoirSize) {
      if (reservoir_.capacity() == 0) reservoir_.reserve(kReservoirSize);
      reservoir_.push_back(v);
      return;
    }
    std::uniform_int_distribution<uint64_t> draw(0, n - 1);
    uint64_t j = draw(generator_);
    if (j < kReservoirSize) reservoir_[j] = v;
  }

  void derive_slot(slot_type& slot) {
    for_each(slot, [&slot](auto& kind) { decltype(traits_of(kind))::derive(kind, slot, 0); });
    std::sort(reservoir_.begin(), reservoir_.end());
    aggregation::aggregate_traits<aggregation::sample_p95_data>::derive_from(
        std::get<aggregation::sample_p95_data>(slot), reservoir_.data(), reservoir_.size());
    aggregation::aggregate_traits<aggregation::sample_data_p99>::derive_from(
        std::get<aggregation::sample_data_p99>(slot), reservoir_.data(), reservoir_.size());
  }

  std::vector<uint64_t> reservoir_;
  std::mt19937 generator_;
};

}  // namespace metrics

namespace queue {

// The number of frames waiting, as a level: every change is one recorded value, and the
// window's time-weighted average counts each level for as long as it held, up to now.
template <class T, class Clock = std::chrono::steady_clock>
class QueueSizeCounterT : public metrics::BaseCounter<T, metrics::aggregation::value_last, detail::queue_size_agg> {
  using Base = metrics::BaseCounter<T, metrics::aggregation::value_last, detail::queue_size_agg>;
  using twa = metrics::aggregation::sample_time_weighted_avg;
  using twa_traits = metrics::aggregation::aggregate_traits<twa>;
  using slot_type = typename Base::slot_type;

 public:
  static constexpr uint64_t kTypeCode = 0x2180001800ULL;

  QueueSizeCounterT() : Base(kTypeCode, std::string()) {
    uint64_t now = now_ms();
    window_start_ms_ = now;
    for (slot_type& slot : this->slots_) twa_traits::restart(std::get<twa>(slot), 0, now);
  }

  // The level becomes v.
  void update(T v) { update_at(v, now_ms()); }
  // The level rises by one.
  QueueSizeCounterT& operator++() {
    increment_at(now_ms());
    return *this;
  }
  // The level falls by n, wrapping below zero.
  QueueSizeCounterT& operator-=(T n) {
    decrease_at(n, now_ms());
    return *this;
  }

  // The same at a time the caller read from now_ms() (statistics that change several levels
  // at one moment read the clock once). A time before the last change counts as that change.
  void update_at(T v, uint64_t now) {
    std::lock_guard<SpinLock> guard(this->lock_);
    change(this->slots_[this->current_], v, now);
  }
  void increment_at(uint64_t now) {
    std::lock_guard<SpinLock> guard(this->lock_);
    slot_type& slot = this->slots_[this->current_];
    change(slot, static_cast<T>(level(slot) + 1), now);
  }
  void decrease_at(T n, uint64_t now) {
    std::lock_guard<SpinLock> guard(this->lock_);
    slot_type& slot = this->slots_[this->current_];
    change(slot, static_cast<T>(level(slot) - n), now);
  }

  // Clock now in whole milliseconds (nanoseconds since its epoch / 1,000,000).
  static uint64_t now_ms() {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    return static_cast<uint64_t>(since.count()) / 1000000;
  }

  std::string string(bool live) override {
    std::lock_guard<SpinLock> guard(this->lock_);
    if (!live) return this->text(this->slots_[this->previous_]);
    derive_at(this->slots_[this->current_], now_ms());
    return this->text(this->slots_[this->current_]);
  }

  // The live window restarts now; the level, last and the value aggregates stay.
  void reset_impl() override {
    std::lock_guard<SpinLock> guard(this->lock_);
    uint64_t now = now_ms();
    this->reset_base();
    window_start_ms_ = now;
    slot_type& slot = this->slots_[this->current_];
    Base::for_each(slot, [](auto& kind) { metrics::aggregation::aggregate_traits<std::decay_t<decltype(kind)>>::reset(kind); });
    twa_traits::restart(std::get<twa>(slot), level(slot), now);
  }

  void collect_impl() override {
    std::lock_guard<SpinLock> guard(this->lock_);
    uint64_t now = now_ms();
    slot_type& closing = this->slots_[this->current_];
    derive_at(closing, now);
    this->reset_base();
    window_start_ms_ = now;
    slot_type& fresh = this->slots_[this->previous_];
    Base::open(fresh, closing, std::make_index_sequence<std::tuple_size<slot_type>::value>());
    twa_traits::restart(std::get<twa>(fresh), level(closing), now);
    std::swap(this->current_, this->previous_);
  }

 private:
  static uint64_t level(const slot_type& slot) { return std::get<metrics::aggregation::value_last>(slot).last; }

  void change(slot_type& slot, T new_level, uint64_t now) {
    Base::record(slot, new_level);
    twa& record = std::get<twa>(slot);
    twa_traits::change(record, static_cast<uint64_t>(new_level), now > record.last_change_ms ? now : record.last_change_ms);
  }

  void derive_at(slot_type& slot, uint64_t now) {
    uint64_t window_ms = now > window_start_ms_ ? now - window_start_ms_ : 0;
    Base::for_each(slot, [&slot, window_ms](auto& kind) {
      metrics::aggregation::aggregate_traits<std::decay_t<decltype(kind)>>::derive(kind, slot, window_ms);
    });
    twa_traits::derive_at(std::get<twa>(slot), now, window_ms);
  }

  uint64_t window_start_ms_ = 0;  // the live window's start on Clock, in milliseconds
};

}  // namespace queue
}  // namespace kova

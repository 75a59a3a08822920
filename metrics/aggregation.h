// Aggregation kinds of metric counters: the data each kind keeps in a counter's window, the
// rules by which it takes values, is derived, carried into the next window and printed, and the
// aggregator sets that counters are built from. Libraries with counters of their own add kinds
// and sets by specialising aggregate_traits.
#pragma once

#include <charconv>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kova {
namespace metrics {
namespace aggregation {

// Value policies (what a counter keeps of the last value) and the data they hold.
struct value_last {  // the last value; carried into the next window
  uint64_t last = 0;
};
struct sample_last {  // the last sample; 0 in a new window
  uint64_t last = 0;
};
struct no_value {};  // nothing kept

// Aggregates. value_* kinds describe a level and are carried into the next window; sample_*
// kinds describe one window and restart from zero.
struct value_num {
  uint64_t count = 0;
};
struct value_min_max {
  uint64_t min = 0;
  uint64_t max = 0;
};
struct value_sum {
  double sum = 0.0;
};
struct value_avg {  // value_sum / value_num, derived
  double avg = 0.0;
};
struct sample_num {
  uint64_t count = 0;
};
struct sample_min_max {
  uint64_t min = 0;
  uint64_t max = 0;
};
struct sample_sum {
  double sum = 0.0;
};
struct sample_avg {  // sample_sum / sample_num, derived
  double avg = 0.0;
};
struct sample_rate {  // sum per second over the window, derived
  double rate = 0.0;
};
struct sample_frequency {  // samples per second over the window, derived
  double frequency = 0.0;
};
struct sample_time_weighted_avg {
  uint64_t last_value = 0;      // the level since the last change
  uint64_t last_change_ms = 0;  // steady-clock milliseconds of the last change
  double accumulated = 0.0;     // level x milliseconds since the window began
  double average = 0.0;
};
struct sample_data_p90 {
  double percentile = 0.0;
};
struct sample_p95_data {
  double percentile = 0.0;
};
struct sample_data_p99 {
  double percentile = 0.0;
};

// An ordered list of aggregate kinds; a counter's window holds one of each, in this order.
template <class... Kinds>
struct set {
  using kinds = std::tuple<Kinds...>;
};
struct empty_set : set<> {};

// What a kind does. Each specialisation provides, for a window `Slot` (a std::tuple of kinds):
//   static void record(K&, Slot&, uint64_t v);          one value recorded into the window
//   static void derive(K&, const Slot&, uint64_t ms);   computed from the window (ms: its age)
//   static void open(K& fresh, const K& closed);        the kind in the window after a collection
//   static void reset(K&);                              the kind after a reset of the window
//   static void text(std::ostream&, const K&);          its text item
// The kinds of this library write their text through a template over the output, so that
// counters can also write it into a text_writer (below) without a stream; a kind whose text
// takes a std::ostream only is written through a stream.
template <class K>
struct aggregate_traits;

namespace detail {

template <class K, class Slot>
struct slot_has;
template <class K, class... Ts>
struct slot_has<K, std::tuple<Ts...>> : std::disjunction<std::is_same<K, Ts>...> {};

struct no_derive {
  template <class K, class Slot>
  static void derive(K&, const Slot&, uint64_t) {}
};
template <class K>
struct carried {  // value_* kinds: the new window starts where the closed one ended
  static void open(K& fresh, const K& closed) { fresh = closed; }
  static void reset(K&) {}
};
template <class K>
struct per_window {  // sample_* kinds: the new window starts from zero
  static void open(K& fresh, const K&) { fresh = K(); }
  static void reset(K& d) { d = K(); }
};

template <class Num, class K, class Slot>
void record_min_max(K& d, Slot& slot, uint64_t v) {
  static_assert(slot_has<Num, Slot>::value, "a min/max aggregate needs its count before it in the set");
  if (std::get<Num>(slot).count == 1) {
    d.min = v;
    d.max = v;
  } else {
    if (v < d.min) d.min = v;
    if (v > d.max) d.max = v;
  }
}

template <class Sum, class Num, class Slot>
double average(const Slot& slot) {
  static_assert(slot_has<Sum, Slot>::value && slot_has<Num, Slot>::value,
                "an average needs its sum and its count in the set");
  uint64_t count = std::get<Num>(slot).count;
  return count ? std::get<Sum>(slot).sum / static_cast<double>(count) : 0.0;
}

inline double per_second(double amount, uint64_t elapsed_ms) {
  return elapsed_ms ? amount * 1000.0 / static_cast<double>(elapsed_ms) : 0.0;
}

// Appends text items to a string with the bytes a new std::ostringstream writes in the classic
// locale (integers in decimal, doubles as "%.6g"), without a stream's set-up and locale calls.
class text_writer {
 public:
  explicit text_writer(std::string& out) : out_(out) {}

  text_writer& operator<<(const char* text) {
    // Inlined at the call, the length of a literal is known when compiling.
    out_.append(text, std::char_traits<char>::length(text));
    return *this;
  }
  text_writer& operator<<(const std::string& text) {
    out_ += text;
    return *this;
  }
  text_writer& operator<<(uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out_.append(digits, static_cast<size_t>(end - digits));
    return *this;
  }
  text_writer& operator<<(double value) {
    // "%.6g" is what a stream's default precision and float field give.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general, 6).ptr;
    out_.append(digits, static_cast<size_t>(end - digits));
    return *this;
  }

 private:
  std::string& out_;
};

// Whether the kind K writes its text into a text_writer.
template <class K, class = void>
struct writes_plain_text : std::false_type {};
template <class K>
struct writes_plain_text<K, std::void_t<decltype(aggregate_traits<K>::text(std::declval<text_writer&>(),
                                                                           std::declval<const K&>()))>>
    : std::true_type {};

}  // namespace detail

template <>
struct aggregate_traits<value_last> : detail::no_derive, detail::carried<value_last> {
  template <class Slot>
  static void record(value_last& d, Slot&, uint64_t v) { d.last = v; }
  template <class Out>
  static void text(Out& os, const value_last& d) { os << "v~last: " << d.last; }
};

template <>
struct aggregate_traits<sample_last> : detail::no_derive, detail::per_window<sample_last> {
  template <class Slot>
  static void record(sample_last& d, Slot&, uint64_t v) { d.last = v; }
  template <class Out>
  static void text(Out& os, const sample_last& d) { os << "s~last: " << d.last; }
};

template <>
struct aggregate_traits<value_num> : detail::no_derive, detail::carried<value_num> {
  template <class Slot>
  static void record(value_num& d, Slot&, uint64_t) { ++d.count; }
  template <class Out>
  static void text(Out& os, const value_num& d) { os << "v~num: " << d.count; }
};

template <>
struct aggregate_traits<sample_num> : detail::no_derive, detail::per_window<sample_num> {
  template <class Slot>
  static void record(sample_num& d, Slot&, uint64_t) { ++d.count; }
  template <class Out>
  static void text(Out& os, const sample_num& d) { os << "s~num: " << d.count; }
};

template <>
struct aggregate_traits<value_min_max> : detail::no_derive, detail::carried<value_min_max> {
  template <class Slot>
  static void record(value_min_max& d, Slot& slot, uint64_t v) {
    detail::record_min_max<value_num>(d, slot, v);
  }
  template <class Out>
  static void text(Out& os, const value_min_max& d) {
    os << "v~min: " << d.min << ", v~max: " << d.max;
  }
};

template <>
struct aggregate_traits<sample_min_max> : detail::no_derive, detail::per_window<sample_min_max> {
  template <class Slot>
  static void record(sample_min_max& d, Slot& slot, uint64_t v) {
    detail::record_min_max<sample_num>(d, slot, v);
  }
  template <class Out>
  static void text(Out& os, const sample_min_max& d) {
    os << "s~min: " << d.min << ", s~max: " << d.max;
  }
};

template <>
struct aggregate_traits<value_sum> : detail::no_derive, detail::carried<value_sum> {
  template <class Slot>
  static void record(value_sum& d, Slot&, uint64_t v) { d.sum += static_cast<double>(v); }
  template <class Out>
  static void text(Out& os, const value_sum& d) { os << "v~sum: " << d.sum; }
};

template <>
struct aggregate_traits<sample_sum> : detail::no_derive, detail::per_window<sample_sum> {
  template <class Slot>
  static void record(sample_sum& d, Slot&, uint64_t v) { d.sum += static_cast<double>(v); }
  template <class Out>
  static void text(Out& os, const sample_sum& d) { os << "s~sum: " << d.sum; }
};

template <>
struct aggregate_traits<value_avg> : detail::carried<value_avg> {
  template <class Slot>
  static void record(value_avg&, Slot&, uint64_t) {}
  template <class Slot>
  static void derive(value_avg& d, const Slot& slot, uint64_t) {
    d.avg = detail::average<value_sum, value_num>(slot);
  }
  template <class Out>
  static void text(Out& os, const value_avg& d) { os << "v~avg: " << d.avg; }
};

template <>
struct aggregate_traits<sample_avg> : detail::per_window<sample_avg> {
  template <class Slot>
  static void record(sample_avg&, Slot&, uint64_t) {}
  template <class Slot>
  static void derive(sample_avg& d, const Slot& slot, uint64_t) {
    d.avg = detail::average<sample_sum, sample_num>(slot);
  }
  template <class Out>
  static void text(Out& os, const sample_avg& d) { os << "s~avg: " << d.avg; }
};

template <>
struct aggregate_traits<sample_rate> : detail::per_window<sample_rate> {
  template <class Slot>
  static void record(sample_rate&, Slot&, uint64_t) {}
  template <class Slot>
  static void derive(sample_rate& d, const Slot& slot, uint64_t elapsed_ms) {
    static_assert(detail::slot_has<sample_sum, Slot>::value, "a rate needs a sum in the set");
    d.rate = detail::per_second(std::get<sample_sum>(slot).sum, elapsed_ms);
  }
  template <class Out>
  static void text(Out& os, const sample_rate& d) { os << "s~rate: " << d.rate; }
};

template <>
struct aggregate_traits<sample_frequency> : detail::per_window<sample_frequency> {
  template <class Slot>
  static void record(sample_frequency&, Slot&, uint64_t) {}
  template <class Slot>
  static void derive(sample_frequency& d, const Slot& slot, uint64_t elapsed_ms) {
    static_assert(detail::slot_has<sample_num, Slot>::value, "a frequency needs a count in the set");
    d.frequency = detail::per_second(static_cast<double>(std::get<sample_num>(slot).count), elapsed_ms);
  }
  template <class Out>
  static void text(Out& os, const sample_frequency& d) { os << "s~freq: " << d.frequency; }
};

}  // namespace aggregation

// Aggregator sets of this library's counters.
struct unit_aggregators : aggregation::set<aggregation::sample_num, aggregation::sample_min_max> {};
struct latency_aggregators : aggregation::set<aggregation::sample_num, aggregation::sample_min_max,
                                              aggregation::sample_sum, aggregation::sample_avg> {};
struct frequency_aggregators : aggregation::set<aggregation::sample_num, aggregation::sample_frequency> {};
struct rate_aggregators : aggregation::set<aggregation::sample_sum, aggregation::sample_rate> {};

}  // namespace metrics
}  // namespace kova

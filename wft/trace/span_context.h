// Span identities of the tracing layer: 16-byte trace ids, 8-byte span ids, trace flags and the
// span context that carries them, plus the generator that draws new ids for spans. The layer
// serves libkova-wft alone; its symbols stay inside the library.
// Threads: the id types are plain values. A generator is called from every thread that starts a
// span; the random generator keeps one engine per thread. SetDefaultIdGenerator swaps the
// process-wide generator under a lock and affects tracer providers created afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Trace flags as they travel in a context; bit 0 is "sampled".
constexpr uint8_t kTraceFlagsSampled = 1;

bool IsZero(const TraceId& id);
bool IsZero(const SpanId& id);

// Ids as big-endian words: bytes 0-7 of a trace id are its high word, bytes 8-15 its low word;
// a span id is one word.
uint64_t TraceIdHigh(const TraceId& id);
uint64_t TraceIdLow(const TraceId& id);
uint64_t SpanIdWord(const SpanId& id);
TraceId TraceIdFromWords(uint64_t high, uint64_t low);
SpanId SpanIdFromWord(uint64_t word);
// Lower-case hexadecimal, two digits per byte.
std::string ToHex(const TraceId& id);
std::string ToHex(const SpanId& id);

// The identity of a span as another span refers to it (as parent or link).
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;
  bool remote = false;  // received from another process or component rather than made here

  // Both ids non-zero.
  bool IsValid() const { return !IsZero(trace_id) && !IsZero(span_id); }
};

// Draws ids for new spans and traces.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  virtual TraceId NewTraceId() = 0;
  virtual SpanId NewSpanId() = 0;
};

// Uniformly random, never all-zero ids from a per-thread engine seeded from std::random_device.
class RandomIdGenerator : public IdGenerator {
 public:
  TraceId NewTraceId() override;
  SpanId NewSpanId() override;
};

// The generator that new tracer providers use: the random one unless a test installed its own.
std::shared_ptr<IdGenerator> DefaultIdGenerator();
// Installs generator as the default (null restores the random generator).
void SetDefaultIdGenerator(std::shared_ptr<IdGenerator> generator);

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop

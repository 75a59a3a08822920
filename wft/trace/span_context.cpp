/*
 * Draws random ids, tests them for zero, converts them between bytes, words and hexadecimal text,
 * and holds the process-wide default generator. Random ids come from an engine owned by the
 * calling thread, so drawing takes no lock; the default generator's slot is read and replaced
 * under default_mutex. The word conversions share one big-endian reader and writer, so splitting
 * an id into words and joining them again gives the same bytes.
 */
#include "wft/trace/span_context.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace kova {
namespace wft {
namespace trace {
namespace {

std::mt19937_64& ThreadEngine() {
  // Seeding happens on a thread's first call; later calls on that thread continue the same
  // sequence.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

// Fills bytes from the engine, drawing again on the (rare) all-zero result.
template <size_t N>
std::array<uint8_t, N> RandomNonZero() {
  std::array<uint8_t, N> id{};
  auto& engine = ThreadEngine();
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t word = engine();
      // Bytes are taken from the low end of the word: 0x0102 puts 2 in id[i] and 1 in id[i + 1].
      // The bound on i + j stops the copy when N is not a multiple of 8.
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

std::mutex default_mutex;
// Callers hold default_mutex while they use the returned reference. The static inside the function
// is built on first use, so it does not depend on initialisation order between source files.
std::shared_ptr<IdGenerator>& DefaultSlot() {
  static std::shared_ptr<IdGenerator> slot;
  return slot;
}

}  // namespace

bool IsZero(const TraceId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

bool IsZero(const SpanId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

namespace {

uint64_t ReadBigEndian(const uint8_t* bytes) {
  uint64_t word = 0;
  // The first byte ends up most significant: six zero bytes followed by 1 and 2 give 258.
  for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
  return word;
}

void WriteBigEndian(uint64_t word, uint8_t* bytes) {
  // Filling from the last byte backwards puts the low byte at the end, the inverse of
  // ReadBigEndian.
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(word);
    word >>= 8;
  }
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    // High half first: the byte 0xaf becomes "af", and 0x05 keeps its leading zero.
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 15];
  }
  return out;
}

}  // namespace

uint64_t TraceIdHigh(const TraceId& id) { return ReadBigEndian(id.data()); }
uint64_t TraceIdLow(const TraceId& id) { return ReadBigEndian(id.data() + 8); }
uint64_t SpanIdWord(const SpanId& id) { return ReadBigEndian(id.data()); }

TraceId TraceIdFromWords(uint64_t high, uint64_t low) {
  TraceId id;
  WriteBigEndian(high, id.data());
  WriteBigEndian(low, id.data() + 8);
  return id;
}

SpanId SpanIdFromWord(uint64_t word) {
  SpanId id;
  WriteBigEndian(word, id.data());
  return id;
}

std::string ToHex(const TraceId& id) { return Hex(id); }
std::string ToHex(const SpanId& id) { return Hex(id); }

TraceId RandomIdGenerator::NewTraceId() { return RandomNonZero<16>(); }

SpanId RandomIdGenerator::NewSpanId() { return RandomNonZero<8>(); }

std::shared_ptr<IdGenerator> DefaultIdGenerator() {
  std::lock_guard<std::mutex> lock(default_mutex);
  // With an empty slot each call makes a new generator and stores nothing; such generators still
  // share the calling thread's engine.
  if (!DefaultSlot()) return std::make_shared<RandomIdGenerator>();
  return DefaultSlot();
}

void SetDefaultIdGenerator(std::shared_ptr<IdGenerator> generator) {
  std::lock_guard<std::mutex> lock(default_mutex);
  // The slot's reference to the previous generator is released under the lock, so a generator's
  // destructor must not call back into these two functions. Holders of the old pointer keep it
  // alive.
  DefaultSlot() = std::move(generator);
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

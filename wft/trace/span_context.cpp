#include "wft/trace/span_context.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace kova {
namespace wft {
namespace trace {
namespace {

std::mt19937_64& ThreadEngine() {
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
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

std::mutex default_mutex;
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

TraceId RandomIdGenerator::NewTraceId() { return RandomNonZero<16>(); }

SpanId RandomIdGenerator::NewSpanId() { return RandomNonZero<8>(); }

std::shared_ptr<IdGenerator> DefaultIdGenerator() {
  std::lock_guard<std::mutex> lock(default_mutex);
  if (!DefaultSlot()) return std::make_shared<RandomIdGenerator>();
  return DefaultSlot();
}

void SetDefaultIdGenerator(std::shared_ptr<IdGenerator> generator) {
  std::lock_guard<std::mutex> lock(default_mutex);
  DefaultSlot() = std::move(generator);
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

// For fuzz entry points: reads the input front to back. Past its end a byte reads as 0 and a
// chunk comes back short, so every input, however it is cut, decodes to some sequence of steps.
// Kept free of GoogleTest, which the fuzz build does not build.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kova {
namespace testing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return empty() ? 0 : data_[pos_++]; }

  // The next `length` bytes, fewer at the end of the input.
  std::string Chunk(size_t length) {
    const size_t n = std::min(length, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

  // A length byte taken modulo `max` + 1, then that many bytes.
  std::string Bytes(size_t max) { return Chunk(Byte() % (max + 1)); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace testing
}  // namespace kova

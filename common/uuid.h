// A 16-byte identifier value with its 36-character text form (8-4-4-4-12 lower-case hex) and
// its form as two 64-bit numbers, most significant first, as carried in protocol messages.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace kova {

class UUID {
 public:
  UUID() = default;  // the nil UUID, all zero
  UUID(const UUID&) = default;
  UUID& operator=(const UUID&) = default;

  // Accepts exactly the 36-character form (either case, no braces or prefix, nothing after);
  // anything else leaves the nil UUID and returns false. A null text is refused too.
  bool from_string(const char* text);
  std::string string() const;
  std::string ToString() const { return string(); }

  // out[0] is bytes 0-7 and out[1] bytes 8-15, each read big-endian; from_integers is the
  // inverse and always returns true.
  void integers(uint64_t* out) const;
  bool from_integers(const uint64_t* in);

  // -1, 0 or 1 by the bytes from the first on: the order of the text forms.
  int compare_3way(const UUID& other) const;

  const uint8_t* data() const { return bytes_; }

 private:
  uint8_t bytes_[16] = {0};
};

std::ostream& operator<<(std::ostream& os, const UUID& uuid);

}  // namespace kova

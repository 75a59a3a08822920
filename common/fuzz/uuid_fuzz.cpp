// Fuzz entry point: an identifier's text form as peers send it. Only the exact 36-character
// form is taken; what is taken prints back as its lower-case text, and a refusal leaves nil.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/uuid.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() terminates it
  kova::UUID uuid;
  uint64_t seed[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  uuid.from_integers(seed);  // a refusal must reset this to nil
  const bool ok = uuid.from_string(text.c_str());
  if (!ok) {
    KOVA_FUZZ_CHECK(uuid.compare_3way(kova::UUID()) == 0);
    return 0;
  }
  // The parser sees the text up to its first NUL.
  std::string lower(text.c_str());
  KOVA_FUZZ_CHECK(lower.size() == 36);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  KOVA_FUZZ_CHECK(uuid.string() == lower);

  uint64_t halves[2];
  uuid.integers(halves);
  kova::UUID back;
  KOVA_FUZZ_CHECK(back.from_integers(halves));
  KOVA_FUZZ_CHECK(back.compare_3way(uuid) == 0);
  return 0;
}

// Fuzz target of the reading of TCMALLOC_SAMPLE_PARAMETER: the input up to its first NUL is the
// variable's value; the verdict must match a digit-by-digit model of the accepted notation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "profiling/detail/sample_parameter.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// A bare unsigned number in C notation that fits in 64 bits and is not 0.
bool Model(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  unsigned base = 10;
  size_t at = 0;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
    if (at == text.size()) return false;  // "0x": no digits after the prefix
  } else if (text[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const int digit = DigitValue(text[at]);
    if (digit >= static_cast<int>(base)) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return false;
    value = value * base + static_cast<uint64_t>(digit);
  }
  return value != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  KOVA_FUZZ_CHECK(kova::profiling::detail::HeapSamplingRequested(text.c_str()) == Model(text));
  KOVA_FUZZ_CHECK(!kova::profiling::detail::HeapSamplingRequested(nullptr));
  return 0;
}

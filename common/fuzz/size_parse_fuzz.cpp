// Fuzz entry point: a size as written in a configuration file ("10 MiB"). Parsing reports
// failure through the error code only, and a size it accepts prints and reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/units.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser reads a terminated text; bytes after an embedded NUL are not part of it.
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code error;
  const uint64_t bytes = kova::units::size_parse(text, error);
  const std::string printed = kova::units::size_format(bytes);
  KOVA_FUZZ_CHECK(!printed.empty());

  const kova::units::SizeTranslator translator;
  const auto translated = translator.get_value(text);
  KOVA_FUZZ_CHECK(translated.has_value() == (!error && !text.empty()));
  if (translated) {
    KOVA_FUZZ_CHECK(*translated == bytes);
    // The translator's own output is a plain byte count that reads back unchanged.
    const auto written = translator.put_value(bytes);
    KOVA_FUZZ_CHECK(written.has_value());
    const auto reread = translator.get_value(*written);
    KOVA_FUZZ_CHECK(reread.has_value() && *reread == bytes);
  }
  return 0;
}

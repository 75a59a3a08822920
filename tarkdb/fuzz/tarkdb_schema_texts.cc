// The server's schema text and two version texts: the first byte splits the input into the
// schema part and the version parts (server, required, divided by the first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarkdb/schema_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = data[0] % (input.size() + 1);
  const std::string schema = input.substr(0, split);
  const std::string versions = input.substr(split);
  const size_t nul = versions.find('\0');
  const std::string server = versions.substr(0, nul);
  const std::string required = nul == std::string::npos ? std::string() : versions.substr(nul + 1);

  const boost::optional<int32_t> count = kova::tarkdb::ObjectCountFromSchema(schema);
  if (count && *count <= 0) std::abort();  // a count is always positive
  for (const std::string& chunk : kova::tarkdb::VersionFields(server)) {
    if (chunk.empty() || chunk.find('.') != std::string::npos) std::abort();
    kova::tarkdb::LeadingNumber(chunk);
  }
  // Every version reaches itself and the empty one.
  if (!kova::tarkdb::VersionReaches(server, server) || !kova::tarkdb::VersionReaches(server, "") ||
      !kova::tarkdb::VersionReaches("", required)) {
    std::abort();
  }
  kova::tarkdb::VersionReaches(server, required);
  return 0;
}

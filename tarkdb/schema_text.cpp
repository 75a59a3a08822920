/*
 * Reads an object count and version numbers out of plain text by searching and splitting, with no
 * real parser. Both paths end in LeadingNumber, which turns any text into a 32-bit number without
 * failing. Unusable input gives none for the count, and a 0 or a dropped chunk for versions.
 */
#include "tarkdb/schema_text.h"

#include <cctype>
#include <limits>

namespace kova {
namespace tarkdb {

namespace {
const char kMarker[] = "enum ObjectType {";

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> chunks;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    chunks.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return chunks;
    start = end + 1;
  }
}
}  // namespace

int32_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // Largest magnitude allowed: 2147483648 below zero, 2147483647 otherwise. Clamping after each
  // digit keeps value * 10 within 64 bits, however many digits follow.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// For "enum ObjectType {A = 1;B = 5;}" the chunks are "enum ObjectType {A = 1", "B = 5" and an
// empty one; the empty one is dropped and 5 is returned.
boost::optional<int32_t> ObjectCountFromSchema(const std::string& schema) {
  const size_t begin = schema.find(kMarker);
  if (begin == std::string::npos) return boost::none;
  const size_t brace = schema.find('}', begin);
  const std::string block = schema.substr(begin, brace == std::string::npos ? std::string::npos : brace - begin);
  // What follows the last ";" is no entry; of the chunks before it the last non-empty one is the
  // enumeration's last entry (so "B = 5;}" reads as B, not as the entry before it).
  std::vector<std::string> chunks = Split(block, ';');
  // A single chunk means the block has no ";", so no entry is terminated.
  if (chunks.size() < 2) return boost::none;
  chunks.pop_back();
  const std::string* entry = nullptr;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (!it->empty()) {
      entry = &*it;
      break;
    }
  }
  if (entry == nullptr) return boost::none;
  const size_t equals = entry->find('=');
  if (equals == std::string::npos) return boost::none;
  const size_t next = entry->find('=', equals + 1);
  const std::string value =
      entry->substr(equals + 1, next == std::string::npos ? std::string::npos : next - equals - 1);
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return boost::none;
  const int32_t count = LeadingNumber(value);
  if (count <= 0) return boost::none;
  return count;
}

std::vector<std::string> VersionFields(const std::string& text) {
  std::vector<std::string> chunks;
  for (std::string& chunk : Split(text, '.')) {
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// "3.1.2-build" against "3.1.3" fails at 2 < 3. Each position is judged alone, so "4.0" does not
// reach "3.1" either: 0 < 1.
bool VersionReaches(const std::string& server, const std::string& required) {
  const std::vector<std::string> have = VersionFields(server);
  const std::vector<std::string> need = VersionFields(required);
  for (size_t i = 0; i < have.size() && i < need.size(); ++i) {
    if (LeadingNumber(have[i]) < LeadingNumber(need[i])) return false;
  }
  return true;
}

}  // namespace tarkdb
}  // namespace kova

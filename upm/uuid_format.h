// The text of a stored identifier: the profile manager's log lines and tracing tags, and the
// SmartNIC demux mirror, print identifiers of the configuration database this way.
// Threads: any; no state.
#pragma once

#include <string>

namespace kova {
namespace upm {

// bytes: a serialized ostrim::kova::UuidMsg. Returns the 36-character lower-case text of the
// uuid whose bytes 0-7 are the first half and 8-15 the second, each most significant byte
// first. Bytes that do not parse count as the all-zero uuid; "" if the text cannot be made.
std::string GetUUIDFormatString(const std::string& bytes);

}  // namespace upm
}  // namespace kova

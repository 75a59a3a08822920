// Reading the server's schema texts: the object count from the schema's "enum ObjectType {"
// block, and version texts ("3.1.2-build") compared chunk by chunk against a required version.
// Both read bytes the server sent; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace kova {
namespace tarkdb {

// The value of the enumeration's last entry; none when the text has no "enum ObjectType {"
// marker, no terminated entry, no "=" in the last one, nothing after it, or a value below 1.
boost::optional<int32_t> ObjectCountFromSchema(const std::string& schema);

// The leading decimal digits of `text` after an optional sign (leading blanks skipped), 0 when
// there are none, saturating at the 32-bit range.
int32_t LeadingNumber(const std::string& text);

// `text` split at ".", empty chunks dropped.
std::vector<std::string> VersionFields(const std::string& text);

// False at the first position where the server's number is below the required one; true when
// either text runs out first (an empty server version passes everything).
bool VersionReaches(const std::string& server, const std::string& required);

}  // namespace tarkdb
}  // namespace kova

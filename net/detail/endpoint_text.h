// Checks of endpoint texts before they are used: the endpoint parser keeps any bytes, so the
// places that write a text into a request line, use it as a file path or log it refuse
// control bytes here first, and log what they refused in escaped form.
// Threads: any; all functions are pure.
#pragma once

#include <string>

#include <boost/utility/string_ref.hpp>

#include "net/endpoint.h"

namespace kova {
namespace net {
namespace detail {

// Why `host` may not be written into a request line or header or used as an address: a byte
// below 0x21 (controls and the blank) or 0x7F, or an IPv6 zone id (after "%") that is not a
// plain interface name or number (letters, digits, ".", "_", "-"; 1 to 15 bytes). Null when it
// may; an empty host may.
const char* host_text_problem(boost::string_ref host);

// Why `text` (an endpoint text or a UNIX path) may not be used: a byte below 0x20 or 0x7F.
// Null when it may.
const char* control_byte_problem(boost::string_ref text);

// Why `endpoint` may not be used: the problem of its text, else of its host. Null when it may.
const char* endpoint_text_problem(const Endpoint& endpoint);

// When `endpoint` or `proxy` (if given) has a problem: logs "<who> Refusing endpoint '%s': %s"
// (error, "errorCode:NET1") with the text escaped and the problem, and returns true.
bool refuse_endpoint(const std::string& who, const Endpoint& endpoint, const Endpoint* proxy = nullptr);

// `text` for a log line: each byte below 0x20 and 0x7F as "\r", "\n", "\t" or "\xHH", and "\"
// as "\\"; everything else as it stands.
std::string escaped(boost::string_ref text);

// Appends an endpoint or host text to a name or a log line: each byte below 0x20 and 0x7F as
// escaped() shows it, every other byte (the backslash too) as it stands.
void append_shown_text(std::string& out, boost::string_ref text);
// The same as a new string.
std::string shown_text(boost::string_ref text);

}  // namespace detail
}  // namespace net
}  // namespace kova

/*
 * Finds bytes that must not appear in endpoint texts and renders such bytes visibly for logs. The
 * checks return a fixed reason text or null, so a caller can test and print the same pointer.
 * refuse_endpoint() joins both halves: it runs the checks, then logs the offending text through
 * escaped().
 */
#include "net/detail/endpoint_text.h"

#include <cstdio>

#include "net/log.h"

namespace kova {
namespace net {
namespace detail {

namespace {

// IF_NAMESIZE less its terminating NUL.
constexpr size_t kMaxZoneIdSize = 15;

// Explicit ranges keep the answer independent of the locale, and bytes above 0x7F fail whether
// char is signed or not.
bool zone_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

const char* host_text_problem(boost::string_ref host) {
  for (char c : host) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // byte without this cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return "a control byte or blank in the host";
  }
  // The search stops at the first '%', so a second one falls into the zone and is refused there:
  // "fe80::1%eth0" passes, "fe80::1%a%b" does not.
  const size_t percent = host.find('%');
  if (percent == boost::string_ref::npos) return nullptr;
  const boost::string_ref zone = host.substr(percent + 1);
  if (zone.empty() || zone.size() > kMaxZoneIdSize) return "a zone id that is not an interface name or number";
  for (char c : zone) {
    if (!zone_id_byte(c)) return "a zone id that is not an interface name or number";
  }
  return nullptr;
}

const char* control_byte_problem(boost::string_ref text) {
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "a control byte in the text";
  }
  return nullptr;
}

const char* endpoint_text_problem(const Endpoint& endpoint) {
  // The whole text is checked first with the looser rule, which lets blanks through; the host must
  // then pass the stricter one.
  if (const char* problem = control_byte_problem(endpoint.uri)) return problem;
  return host_text_problem(endpoint.host);
}

bool refuse_endpoint(const std::string& who, const Endpoint& endpoint, const Endpoint* proxy) {
  const Endpoint* refused = &endpoint;
  const char* problem = endpoint_text_problem(endpoint);
  // The proxy is looked at only when the endpoint passed, so one call logs at most one refusal,
  // and `refused` names the text that `problem` belongs to.
  if (!problem && proxy) {
    refused = proxy;
    problem = endpoint_text_problem(*proxy);
  }
  if (!problem) return false;
  KOVA_NET_LOG(log_level::kError)
      .tag("errorCode:NET1")
      .put("%s Refusing endpoint '%s': %s", who.c_str(), escaped(refused->uri).c_str(), problem);
  return true;
}

namespace {

bool control_byte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void append_control(std::string& out, char c) {
  if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    // Exactly fits a backslash, "x", two hex digits and the terminating NUL, as in "\x1b".
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += hex;
  }
}

}  // namespace

std::string escaped(boost::string_ref text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Doubling the backslash keeps a literal backslash followed by "n" distinct from an escaped
    // line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (control_byte(c)) {
      append_control(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

void append_shown_text(std::string& out, boost::string_ref text) {
  // `start` is the first byte not yet copied. For "ab", a line feed and "cd", the loop appends
  // "ab" and the escape, and the final append adds "cd"; text without control bytes is copied in
  // one go.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!control_byte(text[i])) continue;
    out.append(text.data() + start, i - start);
    append_control(out, text[i]);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string shown_text(boost::string_ref text) {
  std::string out;
  append_shown_text(out, text);
  return out;
}

}  // namespace detail
}  // namespace net
}  // namespace kova

// Endpoints written as URIs ("tcp://10.0.0.1:1234", "ssl://h:443", "unix:///var/run/a.sock"):
// the one value type by which the networking library names peers and listening addresses.
// The text is split once into views; parsing never fails, unfound parts stay empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/utility/string_ref.hpp>

namespace kova {
namespace net {

// Splits `uri` into scheme, authority and path views (into the same text as `uri`). Outputs it
// does not find are left as they were. Always returns true.
bool uri_parse(boost::string_ref uri, boost::string_ref& scheme, boost::string_ref& authority,
               boost::string_ref& path);

// Splits an authority at its last ':' into host (square brackets removed) and port (the number
// strtol reads after the colon, low 16 bits kept). Leaves the port as it was when there is none.
// Always returns true.
bool uri_parse_authority(boost::string_ref authority, boost::string_ref& host, uint16_t& port);

struct Endpoint {
  std::string uri;              // the text given to the constructor, unchanged
  boost::string_ref scheme;     // views into `uri` (or empty)
  boost::string_ref authority;
  boost::string_ref host;       // without the brackets of an IPv6 literal
  uint16_t port = 0;            // 0 when the text has none
  boost::string_ref path;       // from the '/' that ends the authority

  Endpoint() = default;
  // Keeps the text and splits it; never throws but for allocation.
  explicit Endpoint(const std::string& text);
  // Copies re-base every view onto their own copy of the text.
  Endpoint(const Endpoint& other);
  Endpoint& operator=(const Endpoint& other);
  ~Endpoint() = default;
};

// What an endpoint's scheme says about the connection under it. The one place that compares
// scheme texts: code asks these flags (is it TLS, UNIX, may it go through a proxy), never the
// text itself.
struct SchemeTraits {
  enum class Family { Unsupported, Tcp, Unix };
  Family family = Family::Unsupported;
  bool tls = false;        // "ssl", "ssl-tcp", "ssl-unix"
  bool proxiable = false;  // TLS over TCP: goes through the HTTP CONNECT proxy the options name

  bool supported() const { return family != Family::Unsupported; }
  bool unix_family() const { return family == Family::Unix; }  // a path, never resolved
  bool tcp_family() const { return family == Family::Tcp; }
};

// The traits of "tcp", "unix", "ssl", "ssl-tcp" and "ssl-unix" (exactly, case-sensitive); any
// other scheme, the empty one too, is unsupported with every flag false.
SchemeTraits scheme_traits(boost::string_ref scheme);

// Equal exactly when the texts are equal byte for byte.
inline bool operator==(const Endpoint& a, const Endpoint& b) { return a.uri == b.uri; }
inline bool operator!=(const Endpoint& a, const Endpoint& b) { return a.uri != b.uri; }

// The boost hash (for boost unordered containers): the hash of the text's character range.
std::size_t hash_value(const Endpoint& e);

}  // namespace net
}  // namespace kova

namespace std {
template <>
struct hash<kova::net::Endpoint> {
  size_t operator()(const kova::net::Endpoint& e) const noexcept { return hash<string>()(e.uri); }
};
}  // namespace std

/*
 * Splits an endpoint's text into views and keeps those views tied to the text the endpoint itself
 * owns. Construction runs in two steps, first the URI into scheme, authority and path, then the
 * authority into host and port. Copying takes over the parsed result instead of parsing again.
 * Equality and hashing look at the text alone, since the other members derive from it.
 */
#include "net/endpoint.h"

#include <cstdlib>

#include <boost/functional/hash.hpp>

#include "common/string_format.h"

namespace kova {
namespace net {

bool uri_parse(boost::string_ref uri, boost::string_ref& scheme, boost::string_ref& authority,
               boost::string_ref& path) {
  const size_t n = uri.size();
  if (n == 0) return true;
  size_t a = 0;
  const size_t c = uri.find(':');
  // The first colon ends the scheme even without "//" after it, so "unix:/run/a" gives scheme
  // "unix" and path "/run/a", with no authority.
  if (c != boost::string_ref::npos && c > 0) {
    scheme = uri.substr(0, c);
    if (c + 1 == n) return true;
    if (c + 2 < n && uri[c + 1] == '/' && uri[c + 2] == '/') {
      a = c + 3;
    } else {
      path = uri.substr(c + 1);
      return true;
    }
  } else if (uri.starts_with("//")) {
    a = 2;
  } else {
    path = uri;
    return true;
  }
  const boost::string_ref rest = uri.substr(a);
  const size_t q = rest.find('/');
  if (q == boost::string_ref::npos) {
    authority = rest;
    return true;
  }
  authority = rest.substr(0, q);
  path = uri.substr(a + q);
  return true;
}

bool uri_parse_authority(boost::string_ref authority, boost::string_ref& host, uint16_t& port) {
  if (authority.empty()) return true;
  // Searching from the end skips the colons inside an IPv6 literal: "[::1]:443" splits into
  // "[::1]" and "443".
  const size_t k = authority.rfind(':');
  if (k != boost::string_ref::npos && k > 0) {
    host = authority.substr(0, k);
    // strtol needs a terminated text: copy what follows the colon (the authority ends where a
    // '/' or the end of the URI would stop strtol anyway).
    const std::string digits = to_string(authority.substr(k + 1));
    // Text without leading digits gives 0, and larger numbers wrap: 70000 becomes 4464.
    port = static_cast<uint16_t>(std::strtol(digits.c_str(), nullptr, 10));
  } else {
    host = authority;
  }
  // The size test comes first because front() and back() need a host that is not empty.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

SchemeTraits scheme_traits(boost::string_ref scheme) {
  using Family = SchemeTraits::Family;
  struct Row {
    const char* text;
    Family family;
    bool tls;
    bool proxiable;
  };
  // Matching compares whole texts, so the order of rows does not matter and "ssl" never matches
  // "ssl-tcp".
  static const Row kRows[] = {
      {"tcp", Family::Tcp, false, false},     {"unix", Family::Unix, false, false},
      {"ssl", Family::Tcp, true, true},       {"ssl-tcp", Family::Tcp, true, true},
      {"ssl-unix", Family::Unix, true, false},
  };
  for (const Row& row : kRows) {
    if (scheme == row.text) {
      SchemeTraits traits;
      traits.family = row.family;
      traits.tls = row.tls;
      traits.proxiable = row.proxiable;
      return traits;
    }
  }
  return SchemeTraits();
}

Endpoint::Endpoint(const std::string& text) : uri(text) {
  // Parses the member, not the parameter, so the views refer to storage that lives as long as the
  // endpoint.
  uri_parse(uri, scheme, authority, path);
  uri_parse_authority(authority, host, port);
}

// Relies on `uri` being declared first, since members are initialised in declaration order and
// each remap needs the new text. Declaring the copies also suppresses implicit moves, so moving an
// Endpoint copies it.
Endpoint::Endpoint(const Endpoint& other)
    : uri(other.uri),
      scheme(remap(other.scheme, other.uri, uri)),
      authority(remap(other.authority, other.uri, uri)),
      host(remap(other.host, other.uri, uri)),
      port(other.port),
      path(remap(other.path, other.uri, uri)) {}

Endpoint& Endpoint::operator=(const Endpoint& other) {
  if (this == &other) return *this;
  // This may replace the buffer the old views point into, so every view must be set again
  // afterwards.
  uri = other.uri;
  scheme = remap(other.scheme, other.uri, uri);
  authority = remap(other.authority, other.uri, uri);
  host = remap(other.host, other.uri, uri);
  port = other.port;
  path = remap(other.path, other.uri, uri);
  return *this;
}

// Uses only the text, as operator== does, so equal endpoints hash alike.
std::size_t hash_value(const Endpoint& e) { return boost::hash_range(e.uri.begin(), e.uri.end()); }

}  // namespace net
}  // namespace kova

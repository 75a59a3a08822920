// Test helper: endpoint texts whose host must never reach a request line, an address or a log
// line as it stands (control bytes, blanks, DEL, zone ids that are not interface names), and
// ones just beside them that must still work.
#pragma once

#include <string>
#include <vector>

namespace kova {
namespace testing {

struct UnsafeHost {
  const char* name;
  std::string host;  // as written in the URI's authority (IPv6 literals in brackets)
};

// Hosts the checks refuse: CR, LF, NUL, blank and DEL in an IPv6 zone id and in a host, and
// zone ids that are empty, too long or hold other punctuation.
inline std::vector<UnsafeHost> UnsafeHosts() {
  using namespace std::string_literals;
  return {
      {"header injection through the zone id", "[fe80::1%0\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n]"},
      {"CR in the zone id", "[fe80::1%eth0\r]"},
      {"LF in the zone id", "[fe80::1%eth0\n]"},
      {"NUL in the zone id", "[fe80::1%eth0\0x]"s},
      {"blank in the zone id", "[fe80::1%eth 0]"},
      {"DEL in the zone id", "[fe80::1%eth0\x7f]"},
      {"empty zone id", "[fe80::1%]"},
      {"zone id of 16 bytes", "[fe80::1%abcdefghijklmnop]"},
      {"colon in the zone id", "[fe80::1%a:b]"},
      {"CR LF in an IPv4 host", "127.0.0.1\r\nX-Injected: 1\r\n"},
      {"LF in a host name", "peer\n.example.test"},
      {"NUL in a host name", "peer\0.example.test"s},
      {"blank in a host name", "peer example.test"},
      {"DEL in a host name", "peer\x7f.example.test"},
  };
}

// Hosts beside them that stay valid: zone ids by name and by number.
inline std::vector<UnsafeHost> SafeZoneHosts() { return {{"zone by name", "[fe80::1%lo]"}, {"zone by number", "[fe80::1%1]"}}; }

}  // namespace testing
}  // namespace kova

// Fuzz entry point: an endpoint text as a user or a peer's configuration writes it. Splitting
// never fails, every view stays inside the endpoint's own text, and copies re-base every view
// onto their own text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/endpoint.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

bool Inside(const boost::string_ref& view, const std::string& text) {
  if (view.empty()) return true;
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

void CheckViews(const kova::net::Endpoint& e) {
  KOVA_FUZZ_CHECK(Inside(e.scheme, e.uri));
  KOVA_FUZZ_CHECK(Inside(e.authority, e.uri));
  KOVA_FUZZ_CHECK(Inside(e.host, e.uri));
  KOVA_FUZZ_CHECK(Inside(e.path, e.uri));
  KOVA_FUZZ_CHECK(e.host.size() <= e.authority.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kova::net::Endpoint endpoint(text);
  KOVA_FUZZ_CHECK(endpoint.uri == text);
  CheckViews(endpoint);

  const kova::net::Endpoint copy(endpoint);
  CheckViews(copy);
  KOVA_FUZZ_CHECK(copy == endpoint);
  KOVA_FUZZ_CHECK(copy.scheme == endpoint.scheme && copy.authority == endpoint.authority &&
                  copy.host == endpoint.host && copy.path == endpoint.path && copy.port == endpoint.port);
  KOVA_FUZZ_CHECK(hash_value(copy) == hash_value(endpoint));

  kova::net::Endpoint assigned(std::string("tcp://127.0.0.1:1"));
  assigned = copy;
  CheckViews(assigned);
  KOVA_FUZZ_CHECK(assigned.host == endpoint.host && assigned.port == endpoint.port);

  // The authority splitter on its own, as the socket endpoints call it.
  boost::string_ref host;
  uint16_t port = 0;
  kova::net::uri_parse_authority(text, host, port);
  KOVA_FUZZ_CHECK(Inside(host, text));
  return 0;
}

// Fuzz entry point: a proxy's reply to CONNECT, the first bytes an outside proxy sends. The
// verdict is consistent with the bytes: an accepted header block lies inside what was read and
// within the bound, and reading fewer bytes never turns a refusal into something else.
#include <cstddef>
#include <cstdint>

#include <boost/utility/string_view.hpp>

#include "net/detail/http_connect.h"
#include "testing/fuzz/fuzz_check.h"

using kova::net::detail::check_connect_reply;
using Kind = kova::net::detail::ConnectReplyCheck::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks a bound, so small bounds (and TooLong) are reached too.
  size_t limit = kova::net::detail::kMaxConnectReplySize;
  if (size > 0 && data[0] < 64) {
    limit = data[0];
    ++data;
    --size;
  }
  const boost::string_view received(reinterpret_cast<const char*>(data), size);
  const auto whole = check_connect_reply(received, limit);
  switch (whole.kind) {
    case Kind::Established: {
      KOVA_FUZZ_CHECK(whole.header_size >= 4 && whole.header_size <= size && whole.header_size <= limit);
      KOVA_FUZZ_CHECK(received.substr(whole.header_size - 4, 4) == "\r\n\r\n");
      // The block alone gives the same verdict: the tunnel's bytes do not change it.
      const auto block = check_connect_reply(received.substr(0, whole.header_size), limit);
      KOVA_FUZZ_CHECK(block.kind == Kind::Established && block.header_size == whole.header_size);
      break;
    }
    case Kind::Incomplete:
      KOVA_FUZZ_CHECK(size < limit);
      break;
    case Kind::TooLong:
      KOVA_FUZZ_CHECK(size >= limit);
      break;
    case Kind::Refused:
      break;
  }
  // A verdict on part of the bytes: a refusal there stays a refusal with all of them.
  const auto half = check_connect_reply(received.substr(0, size / 2), limit);
  if (half.kind == Kind::Refused) KOVA_FUZZ_CHECK(whole.kind == Kind::Refused);
  if (half.kind == Kind::Established) {
    KOVA_FUZZ_CHECK(whole.kind == Kind::Established && whole.header_size == half.header_size);
  }
  return 0;
}

/*
 * Checks how an endpoint text is split into scheme, authority, host, port and path, and how scheme
 * names are classified. Endpoint keeps its text in uri and the text parts are views into it, so
 * the tests compare values and also check that each view lies inside that object's own text, above
 * all after copying. One table of texts and expected parts feeds both the splitting and the
 * copying tests.
 */
#include "net/endpoint.h"

#include <memory>
#include <random>
#include <string>
#include <unordered_set>

#include <boost/functional/hash.hpp>
#include <boost/unordered_set.hpp>
#include <gtest/gtest.h>

namespace kova {
namespace net {
namespace {

struct SplitCase {
  const char* uri;
  const char* scheme;
  const char* authority;
  const char* host;
  uint16_t port;
  const char* path;
};

// The odd rows fix the exact behaviour. Ports are reduced to 16 bits: 70000 becomes 70000 - 65536
// = 4464 and -1 becomes 65535, while a port with no digits gives 0. In a text such as localhost:80
// the part before the colon is the scheme and the rest the path. The self-assignment test uses the
// first row by index, so it must stay first.
const SplitCase kSplits[] = {
    {"tcp://10.0.0.1:1234", "tcp", "10.0.0.1:1234", "10.0.0.1", 1234, ""},
    {"ssl://10.1.1.1:443/x", "ssl", "10.1.1.1:443", "10.1.1.1", 443, "/x"},
    {"unix:///var/run/a.sock", "unix", "", "", 0, "/var/run/a.sock"},
    {"unix:/var/run/a.sock", "unix", "", "", 0, "/var/run/a.sock"},
    {"ssl-unix:///var/run/y.sock", "ssl-unix", "", "", 0, "/var/run/y.sock"},
    {"tcp://*:9000", "tcp", "*:9000", "*", 9000, ""},
    {"//h/x", "", "h", "h", 0, "/x"},
    {"//h:7", "//h", "", "", 0, "7"},
    {"localhost:80", "localhost", "", "", 0, "80"},
    {"plain", "", "", "", 0, "plain"},
    {"", "", "", "", 0, ""},
    {"tcp://", "tcp", "", "", 0, ""},
    {"tcp:", "tcp", "", "", 0, ""},
    {":80", "", "", "", 0, ":80"},
    {"tcp://h:70000", "tcp", "h:70000", "h", 4464, ""},
    {"tcp://h:x", "tcp", "h:x", "h", 0, ""},
    {"tcp://h:", "tcp", "h:", "h", 0, ""},
    {"tcp://h:80/p:9", "tcp", "h:80", "h", 80, "/p:9"},
    {"tcp://fe80::1:8080", "tcp", "fe80::1:8080", "fe80::1", 8080, ""},
    {"tcp://[::1]:5000", "tcp", "[::1]:5000", "::1", 5000, ""},
    {"tcp://[]:5", "tcp", "[]:5", "", 5, ""},
    {"tcp://h:-1", "tcp", "h:-1", "h", 65535, ""},
    {"tcp://:80", "tcp", ":80", ":80", 0, ""},
};

void ExpectSplit(const Endpoint& e, const SplitCase& c) {
  EXPECT_EQ(e.uri, c.uri);
  EXPECT_EQ(e.scheme, c.scheme);
  EXPECT_EQ(e.authority, c.authority);
  EXPECT_EQ(e.host, c.host);
  EXPECT_EQ(e.port, c.port);
  EXPECT_EQ(e.path, c.path);
}

// An empty view passes wherever it points, since it refers to no characters. Otherwise it may end
// exactly at the end of the text but not beyond.
bool Inside(const boost::string_ref& view, const std::string& text) {
  if (view.empty()) return true;
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

void ExpectViewsInside(const Endpoint& e) {
  EXPECT_TRUE(Inside(e.scheme, e.uri));
  EXPECT_TRUE(Inside(e.authority, e.uri));
  EXPECT_TRUE(Inside(e.host, e.uri));
  EXPECT_TRUE(Inside(e.path, e.uri));
}

TEST(EndpointTest, SplitsEveryFormOfText) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.uri);
    const Endpoint e{std::string(c.uri)};
    ExpectSplit(e, c);
    ExpectViewsInside(e);
  }
}

TEST(EndpointTest, DefaultIsEmpty) {
  const Endpoint e;
  ExpectSplit(e, {"", "", "", "", 0, ""});
}

TEST(EndpointTest, CopiesKeepValidViewsAfterTheSourceIsGone) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.uri);
    auto source = std::make_unique<Endpoint>(std::string(c.uri));
    const Endpoint copy(*source);
    // Starts with a long text, so the assignment has to replace an old text and its parts rather
    // than fill an empty object.
    Endpoint assigned(std::string("unix:///some/other/path/that/is/long/enough/to/allocate"));
    assigned = *source;
    // The source dies before the checks, so views still aimed at its text would be caught by the
    // inside check.
    source.reset();
    ExpectSplit(copy, c);
    ExpectSplit(assigned, c);
    ExpectViewsInside(copy);
    ExpectViewsInside(assigned);
  }
}

TEST(EndpointTest, SelfAssignmentKeepsTheParts) {
  Endpoint e(std::string("tcp://10.0.0.1:1234"));
  Endpoint& same = e;
  e = same;
  ExpectSplit(e, kSplits[0]);
}

TEST(EndpointTest, EqualityAndHashesGoByTheText) {
  const Endpoint a(std::string("tcp://h:1"));
  // The ports 1 and 01 parse to the same number, yet the two endpoints differ because the text
  // decides.
  const Endpoint b(std::string("tcp://h:01"));
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.port, b.port);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, Endpoint(std::string("tcp://h:1")));
  EXPECT_EQ(std::hash<Endpoint>()(a), std::hash<std::string>()(a.uri));
  EXPECT_EQ(boost::hash<Endpoint>()(a), boost::hash_range(a.uri.begin(), a.uri.end()));

  // Three elements go in, but the third has the same text as a, so two remain.
  std::unordered_set<Endpoint> std_set{a, b, Endpoint(std::string("tcp://h:1"))};
  boost::unordered_set<Endpoint> boost_set{a, b, Endpoint(std::string("tcp://h:1"))};
  EXPECT_EQ(std_set.size(), 2u);
  EXPECT_EQ(boost_set.size(), 2u);
}

TEST(EndpointTest, RandomTextsNeverThrowAndViewsStayInside) {
  const char alphabet[] = ":/[]0123456789abhx-* ";
  std::mt19937 rng(20261227);
  std::uniform_int_distribution<size_t> length(0, 24);
  // sizeof counts the terminating zero: 22 bytes for 21 characters, so the highest index to pick
  // is 20.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  for (int i = 0; i < 100000; ++i) {
    std::string text(length(rng), ' ');
    for (auto& ch : text) ch = alphabet[pick(rng)];
    Endpoint e;
    ASSERT_NO_THROW(e = Endpoint(text)) << text;
    ASSERT_EQ(e.uri, text);
    ASSERT_TRUE(Inside(e.scheme, e.uri) && Inside(e.authority, e.uri) && Inside(e.host, e.uri) &&
                Inside(e.path, e.uri))
        << text;
  }
}

TEST(EndpointTest, SchemeTraitsClassifyEverySupportedSchemeAndNothingElse) {
  using Family = SchemeTraits::Family;
  struct Case {
    const char* scheme;
    Family family;
    bool tls;
    bool proxiable;
  };
  // Matching is exact: upper case, a longer name or a bare prefix counts as unsupported. In this
  // table proxiable is true just for TLS over TCP, so ssl-unix is TLS but not proxiable.
  const Case cases[] = {
      {"tcp", Family::Tcp, false, false},      {"unix", Family::Unix, false, false},
      {"ssl", Family::Tcp, true, true},        {"ssl-tcp", Family::Tcp, true, true},
      {"ssl-unix", Family::Unix, true, false}, {"", Family::Unsupported, false, false},
      {"TCP", Family::Unsupported, false, false}, {"sslx", Family::Unsupported, false, false},
      {"ssl-", Family::Unsupported, false, false}, {"udp", Family::Unsupported, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    const SchemeTraits traits = scheme_traits(c.scheme);
    EXPECT_EQ(traits.family, c.family);
    EXPECT_EQ(traits.tls, c.tls);
    EXPECT_EQ(traits.proxiable, c.proxiable);
    EXPECT_EQ(traits.supported(), c.family != Family::Unsupported);
    EXPECT_EQ(traits.unix_family(), c.family == Family::Unix);
    EXPECT_EQ(traits.tcp_family(), c.family == Family::Tcp);
  }
  // An endpoint's scheme view classifies like its text.
  EXPECT_TRUE(scheme_traits(Endpoint(std::string("ssl-unix:///run/a.sock")).scheme).unix_family());
}

}  // namespace
}  // namespace net
}  // namespace kova

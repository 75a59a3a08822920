// Which callers the backend serves, by the remote endpoint text and peer authentication a call
// context carries.
#include "proxy/detail/peer_check.h"

#include <gtest/gtest.h>

#include "testing/net/cert_factory.h"

namespace kova {
namespace proxy {
namespace {

TEST(PeerCheckTest, CallersWithoutCertificate) {
  const struct {
    const char* remote;
    bool trusted;
  } cases[] = {
      {"unix://...(pid:42)", true},
      {"unix:///run/x.sock", true},
      {"tcp://127.0.0.1:5000", true},
      {"tcp://127.255.0.9:1", true},
      {"tcp://::1:5000", true},
      {"tcp://[::1]:5000", true},
      {"tcp://::ffff:127.0.0.1:5000", true},
      {"ssl-tcp://127.0.0.1:5000", true},
      {"tcp://10.1.2.3:5000", false},
      {"tcp://192.168.0.1:22", false},
      {"tcp://::ffff:10.0.0.1:5000", false},
      {"tcp://2001:db8::1:5000", false},
      {"tcp://128.0.0.1:5000", false},
      {"ssl-tcp://10.1.2.3:5000", false},
      {"tcp://localhost:5000", false},  // never resolved
      {"", false},
      {"memory://client", false},
      {"tcp://127.0.0.1x:5000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trusted, detail::IsTrustedCaller(net::Endpoint(std::string(c.remote)), net::PeerAuthentication()))
        << c.remote;
  }
}

TEST(PeerCheckTest, ATlsCallerWithAValidatedCertificateIsServedFromAnyAddress) {
  const testing::TestCert cert = testing::CertFactory::SelfSigned();
  const net::PeerAuthentication peer(net::X509Certificate::FromPemData(cert.CertPem()));
  EXPECT_TRUE(detail::IsTrustedCaller(net::Endpoint(std::string("ssl-tcp://10.1.2.3:5000")), peer));
  // A certificate on a plain TCP context is no TLS peer.
  EXPECT_FALSE(detail::IsTrustedCaller(net::Endpoint(std::string("tcp://10.1.2.3:5000")), peer));
}

}  // namespace
}  // namespace proxy
}  // namespace kova

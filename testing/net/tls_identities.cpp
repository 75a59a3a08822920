/*
 * Produces certificates and keys for TLS tests and feeds them into context builders. Certificates
 * come from the factory as TestCert values, either a CA with two leaves or a root with one; the
 * conversion functions wrap their OpenSSL handles in the library's own types, and IdentityBuilder
 * puts such a pair on top of the common policy.
 */
#include "testing/net/tls_identities.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/tls.h"

namespace kova {
namespace testing {
namespace {

// Key slots of these identities, apart from the ones other tests use.
constexpr int kCaSlot = 21;
// Both CaIssuedPair and PinnedRootChain put their server-side leaf in this slot.
constexpr int kServerSlot = 22;
constexpr int kClientSlot = 23;
constexpr int kRootSlot = 24;

}  // namespace

boost::intrusive_ptr<net::X509Certificate> ToX509Certificate(const TestCert& cert) {
  // The added reference is for the wrapper, which is handed the raw pointer; the TestCert keeps
  // its own.
  X509_up_ref(cert.cert());
  return boost::intrusive_ptr<net::X509Certificate>(new net::X509Certificate(cert.cert()));
}

boost::intrusive_ptr<net::RSAPrivateKey> ToPrivateKey(const TestCert& cert) {
  EVP_PKEY_up_ref(cert.key());
  return boost::intrusive_ptr<net::RSAPrivateKey>(new net::RSAPrivateKey(cert.key()));
}

CertOptions PeerOptions(KeyType key_type, std::vector<std::string> subject_alt_names) {
  CertOptions o;
  o.key_type = key_type;
  o.extended_key_usage = "serverAuth,clientAuth";
  o.subject_alt_names = std::move(subject_alt_names);
  return o;
}

CaIssuedPeers CaIssuedPair(const CertOptions& leaf) {
  TestCert ca = CertFactory::SelfSigned(CaOptions("kova test CA", kCaSlot));
  // Both leaves start as copies of the caller's options, so key type and names are shared, while
  // any key slot or common name set there is overwritten.
  CertOptions server = leaf;
  server.key_slot = kServerSlot;
  server.common_name = "server";
  CertOptions client = leaf;
  client.key_slot = kClientSlot;
  client.common_name = "client";
  TestCert s = CertFactory::Issued(server, ca);
  TestCert c = CertFactory::Issued(client, ca);
  return CaIssuedPeers{ca, s, c};
}

RootedLeaf PinnedRootChain(const CertOptions& leaf) {
  TestCert root = CertFactory::SelfSigned(CaOptions("kova pinned root", kRootSlot));
  // Only the key slot is replaced here; the common name stays as the caller gave it.
  CertOptions o = leaf;
  o.key_slot = kServerSlot;
  return RootedLeaf{root, CertFactory::Issued(o, root)};
}

std::unique_ptr<net::NetSecurityContext::Builder> PolicyBuilder() {
  return std::unique_ptr<net::NetSecurityContext::Builder>(new net::NetSecurityContext::Builder(
      boost::asio::ssl::context::tls, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
      crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES));
}

std::unique_ptr<net::NetSecurityContext::Builder> IdentityBuilder(const TestCert& identity) {
  auto builder = PolicyBuilder();
  builder->UsePrivateKey(ToPrivateKey(identity)).UseCertificate(ToX509Certificate(identity));
  return builder;
}

}  // namespace testing
}  // namespace kova

// Test helper: TLS identities for context and handshake tests, made with the certificate factory
// (server and client under one CA, pinned self-signed roots, leaves with and without IP names),
// their conversion to the library's certificate and key objects, and a context builder with the
// system's TLS policy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "net/security_context.h"
#include "net/x509_certificate.h"
#include "testing/net/cert_factory.h"

namespace kova {
namespace testing {

boost::intrusive_ptr<net::X509Certificate> ToX509Certificate(const TestCert& cert);
boost::intrusive_ptr<net::RSAPrivateKey> ToPrivateKey(const TestCert& cert);

// Leaf options usable in both roles (serverAuth and clientAuth) with the given names (default
// the loopback addresses; empty: no subjectAltName at all).
CertOptions PeerOptions(KeyType key_type = KeyType::kRsa2048,
                        std::vector<std::string> subject_alt_names = {"IP:127.0.0.1", "IP:::1"});

// A CA and a server and a client leaf it issued (each with its own key).
struct CaIssuedPeers {
  TestCert ca;
  TestCert server;
  TestCert client;
};
CaIssuedPeers CaIssuedPair(const CertOptions& leaf = PeerOptions());

// A self-signed root (meant to be pinned, not trusted) and a leaf it issued.
struct RootedLeaf {
  TestCert root;
  TestCert leaf;
};
RootedLeaf PinnedRootChain(const CertOptions& leaf = PeerOptions());

// A builder configured with the approved TLS 1.2 suites, TLS 1.3 suites and curves.
std::unique_ptr<net::NetSecurityContext::Builder> PolicyBuilder();

// A builder already holding `identity`'s key and certificate.
std::unique_ptr<net::NetSecurityContext::Builder> IdentityBuilder(const TestCert& identity);

}  // namespace testing
}  // namespace kova

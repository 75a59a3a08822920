/*
 * Checks the security contexts that the builder produces, by handshakes between pairs of them and
 * by looking at what they hold. A table of cases builds a client and a server context each; the
 * matrix test runs every case over both transports and compares the outcome and the log. The log
 * matters because it shows why a certificate was refused or let through, so a capture has to exist
 * before the call under test. Further tests cover the peer's IP address, the builder's error
 * handling and the verify callback called directly. The shared identities are created on first use
 * and kept for the whole process.
 */
#include "net/security_context.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/string_format.h"
#include "crypto/openssl_error.h"
#include "crypto/tls.h"
#include "net/exception.h"
#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/net/tls_pair.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using kova::testing::CaIssuedPair;
using kova::testing::CertFactory;
using kova::testing::CertOptions;
using kova::testing::IdentityBuilder;
using kova::testing::KeyType;
using kova::testing::LogCapture;
using kova::testing::PeerOptions;
using kova::testing::PinnedRootChain;
using kova::testing::PolicyBuilder;
using kova::testing::ScopedLogLevel;
using kova::testing::TestCert;
using kova::testing::ToPrivateKey;
using kova::testing::ToX509Certificate;
using kova::testing::TlsTransport;
using Policy = CertificateValidationPolicy::Policy;
using ContextPtr = boost::intrusive_ptr<SecurityContext>;

// Uses the digest function that also supplies the pins, so the text can be compared with the
// digest in the log lines.
std::string HexDigest(const TestCert& cert) {
  auto d = X509Certificate::SHA256Digest(cert.cert());
  return kova::hex_string(d.data(), d.size());
}

// The three parameters have the same type, so a swapped pair would compile. Their order is that of
// the fields in to_string().
CertificateValidationPolicy MakePolicy(Policy not_yet_valid, Policy expired, Policy self_signed) {
  CertificateValidationPolicy p;
  p.Cert_NotYetValid = not_yet_valid;
  p.Cert_HasExpired = expired;
  p.Cert_SelfSigned = self_signed;
  return p;
}

// The first text also fixes the defaults: date errors are refused, while a self-signed certificate
// is let through without a warning. The matrix shows that the latter holds only for a pinned one.
TEST(CertificateValidationPolicyTest, Texts) {
  EXPECT_EQ(CertificateValidationPolicy().to_string(),
            "CertificateValidationPolicy{Cert_NotYetValid: reject, Cert_HasExpired: reject, Cert_SelfSigned: allow (w/o "
            "warning)}");
  EXPECT_EQ(MakePolicy(CertificateValidationPolicy::ALLOW, CertificateValidationPolicy::ALLOW_WITHOUT_WARNING,
                       CertificateValidationPolicy::REJECT)
                .to_string(),
            "CertificateValidationPolicy{Cert_NotYetValid: allow, Cert_HasExpired: allow (w/o warning), Cert_SelfSigned: "
            "reject}");
  // A value outside the enumerators must still give a printable text, for a small number as well
  // as for the largest 32-bit one.
  EXPECT_STREQ(CertificateValidationPolicyToCStr(static_cast<Policy>(3)),
               "<CertificateValidationPolicy::Policy::INVALID>");
  EXPECT_STREQ(CertificateValidationPolicyToCStr(static_cast<Policy>(0xffffffffu)),
               "<CertificateValidationPolicy::Policy::INVALID>");
}

// ---------------------------------------------------------------------------------------------
// Handshakes between raw asio streams built on our contexts.

struct PeerSetup {
  // The setup owns both contexts, so they live as long as the handshake that uses them.
  ContextPtr client;
  ContextPtr server;
  // Lines that must and must not appear (substrings of any message's text).
  std::vector<std::string> expected;
  std::vector<std::string> absent;
  // Optional changes to the client's SSL object before its handshake, for settings that the
  // context itself would not allow. In the table only the TLS 1.1 case sets it.
  std::function<void(SSL*)> client_session;
};

// `make` is a function because the table is already read when the tests are registered, for its
// size and names. Certificates and contexts are created only when a case runs.
struct HandshakeCase {
  const char* name;
  std::function<PeerSetup()> make;
  bool succeeds;
};

// The side that is not under test: a client identity issued by the test CA and trusting that CA.
const kova::testing::CaIssuedPeers& Peers() {
  // Never deleted, so no destructor runs at exit. All tests share this one CA, which lets
  // certificates from different helpers verify against each other.
  static const auto* peers = new kova::testing::CaIssuedPeers(CaIssuedPair());
  return *peers;
}

ContextPtr TrustingServer() {
  return IdentityBuilder(Peers().server)->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
}

// A client that judges `server_identity` with `policy`, pinning `pins` and trusting `trusted`.
PeerSetup ClientJudges(const TestCert& server_identity, const std::vector<TestCert>& presented_chain,
                   const CertificateValidationPolicy& policy, const std::vector<const TestCert*>& pins,
                   const std::vector<const TestCert*>& trusted) {
  // The server's trust has nothing to do with its own identity: the client below always presents
  // Peers().client, so the server needs that CA in every case, even when its own certificate is
  // self-signed.
  auto server = IdentityBuilder(server_identity);
  server->TrustStore_AddCertificate(ToX509Certificate(Peers().ca));
  // An empty chain leaves just the certificate installed with the identity. Otherwise the chain
  // replaces it, and its first element must be the leaf that fits the server's key.
  if (!presented_chain.empty()) {
    std::vector<X509Certificate::Ptr> chain;
    for (const auto& c : presented_chain) chain.push_back(ToX509Certificate(c));
    server->UseCertificate(chain);
  }
  auto client = IdentityBuilder(Peers().client);
  client->SetCertificateValidationPolicy(policy);
  // A pin and a trusted certificate work differently. With a trusted issuer OpenSSL finds no error
  // at all. With a pin it still reports 18 or 19, and the verify callback then decides by digest
  // and policy.
  for (const TestCert* p : pins) client->LocalStore_AddSHA256Digest(X509Certificate::SHA256Digest(p->cert()));
  for (const TestCert* t : trusted) client->TrustStore_AddCertificate(ToX509Certificate(*t));
  PeerSetup s;
  s.client = client->release();
  s.server = server->release();
  return s;
}

const CertificateValidationPolicy kDefault;
// Covers only the three errors that a policy names. Others, such as error 20 for an unknown
// issuer, are refused even under this one.
const CertificateValidationPolicy kAllowAll =
    MakePolicy(CertificateValidationPolicy::ALLOW, CertificateValidationPolicy::ALLOW, CertificateValidationPolicy::ALLOW);

// Has to return the same certificate every time: a case calls it for the server's identity, for
// the pin and for the digest expected in the log, and these must agree.
const TestCert& SelfSignedPeer() {
  static const TestCert* c = new TestCert(CertFactory::SelfSigned(PeerOptions()));
  return *c;
}

// Callers set only what their case is about, such as the dates; the issuer and the key slot are
// filled in here.
TestCert IssuedByCa(CertOptions o) {
  o.key_slot = 22;
  return CertFactory::Issued(o, Peers().ca);
}

// The index into this table is the test parameter, so a new entry is picked up without other
// changes. Names become part of the test names and must be unique and made of letters, digits or
// underscores.
const std::vector<HandshakeCase>& HandshakeCases() {
  static const std::vector<HandshakeCase> cases = {
      {"PinnedSelfSignedDefaultPolicy",
       [] {
         // OpenSSL reports error 18 although the certificate is pinned. The callback finds the
         // digest, and the default policy then overrides the error.
         PeerSetup s = ClientJudges(SelfSignedPeer(), {}, kDefault, {&SelfSignedPeer()}, {});
         s.expected = {"Certificate validation: Self Signed cert SHA256 digest '" + HexDigest(SelfSignedPeer()) +
                       "' found in local trust store",
                       "Certificate validation failed, overriding with policy 'allow (w/o warning)': 18-"};
         // The punctuation matters. The quote and colon after "allow" keep 'allow (w/o warning)'
         // from matching, and the colon after "failed" tells a refusal from an override, which has
         // a comma there.
         s.absent = {"overriding with policy 'allow':", "Certificate validation failed: "};
         return s;
       },
       true},
      {"PinnedSelfSignedRejected",
       [] {
         // A pin alone is not enough: with REJECT for self-signed certificates the handshake fails
         // although the digest is known.
         PeerSetup s = ClientJudges(SelfSignedPeer(), {},
                                MakePolicy(CertificateValidationPolicy::REJECT, CertificateValidationPolicy::REJECT,
                                           CertificateValidationPolicy::REJECT),
                                {&SelfSignedPeer()}, {});
         s.expected = {"Certificate validation failed: 18-self-signed certificate\n"};
         return s;
       },
       false},
      {"PinnedSelfSignedAllowWarns",
       [] {
         // The outcome is that of the default policy, but the override is logged under the plain
         // 'allow' text.
         PeerSetup s = ClientJudges(SelfSignedPeer(), {}, kAllowAll, {&SelfSignedPeer()}, {});
         s.expected = {"Certificate validation failed, overriding with policy 'allow': 18-self-signed certificate\n"};
         return s;
       },
       true},
      {"SelfSignedNotPinned",
       [] {
         // The reverse of the rejected pin: the policy would allow it, but it is applied only
         // after the digest has been found, and here nothing is pinned.
         PeerSetup s = ClientJudges(SelfSignedPeer(), {}, kAllowAll, {}, {});
         s.expected = {"Certificate validation: couldn't find SHA256 digest '" + HexDigest(SelfSignedPeer()) +
                           "' in local trust store",
                       "Certificate validation failed: 18-self-signed certificate"};
         return s;
       },
       false},
      {"ExpiredRejected",
       [] {
         CertOptions o = PeerOptions();
         // Both offsets lie before now, so the validity period is already over. The issuer is
         // trusted, which leaves the date as the only error.
         o.not_before_offset = -7200;
         o.not_after_offset = -3600;
         PeerSetup s = ClientJudges(IssuedByCa(o), {}, kDefault, {}, {&Peers().ca});
         s.expected = {"Certificate validation failed: 10-certificate has expired"};
         return s;
       },
       false},
      {"ExpiredAllowed",
       [] {
         CertOptions o = PeerOptions();
         o.not_before_offset = -7200;
         o.not_after_offset = -3600;
         // The same kind of certificate as in the case before; only the policy differs, and the
         // override lets the handshake finish.
         PeerSetup s = ClientJudges(IssuedByCa(o), {}, kAllowAll, {}, {&Peers().ca});
         s.expected = {"Certificate validation failed, overriding with policy 'allow': 10-certificate has expired"};
         return s;
       },
       true},
      {"NotYetValidRejected",
       [] {
         CertOptions o = PeerOptions();
         // Only the start moves into the future, which gives error 9 instead of 10.
         o.not_before_offset = 3600;
         PeerSetup s = ClientJudges(IssuedByCa(o), {}, kDefault, {}, {&Peers().ca});
         s.expected = {"Certificate validation failed: 9-certificate is not yet valid"};
         return s;
       },
       false},
      {"NotYetValidAllowed",
       [] {
         CertOptions o = PeerOptions();
         o.not_before_offset = 3600;
         // Only the first field allows anything, so this also shows that error 9 is judged by
         // Cert_NotYetValid and not by its neighbours.
         PeerSetup s = ClientJudges(IssuedByCa(o),
                                {},
                                MakePolicy(CertificateValidationPolicy::ALLOW, CertificateValidationPolicy::REJECT,
                                           CertificateValidationPolicy::REJECT),
                                {}, {&Peers().ca});
         s.expected = {"Certificate validation failed, overriding with policy 'allow': 9-certificate is not yet valid"};
         return s;
       },
       true},
      {"UnknownIssuerRejectedUnderAnyPolicy",
       [] {
         // Issued by a CA nobody holds, so the server cannot send it along either.
         TestCert unknown_ca = CertFactory::SelfSigned(kova::testing::CaOptions("unknown CA", 26));
         CertOptions o = PeerOptions();
         o.key_slot = 22;
         // The pin on the CA does not help: the server never presents that certificate, so
         // verification stops at the leaf with error 20, which no policy covers.
         PeerSetup s = ClientJudges(CertFactory::Issued(o, unknown_ca), {}, kAllowAll, {&unknown_ca}, {});
         s.expected = {"Certificate validation failed: 20-unable to get local issuer certificate"};
         return s;
       },
       false},
      {"TrustedCaNeedsNoPolicy",
       [] {
         // The strictest policy makes no difference here, because it is consulted only for errors
         // and this chain has none.
         PeerSetup s = ClientJudges(Peers().server, {},
                                MakePolicy(CertificateValidationPolicy::REJECT, CertificateValidationPolicy::REJECT,
                                           CertificateValidationPolicy::REJECT),
                                {}, {&Peers().ca});
         s.absent = {"overriding with policy", "Certificate validation failed"};
         return s;
       },
       true},
      {"PinnedRootAdmitsItsChain",
       [] {
         auto rooted = PinnedRootChain();
         // Here the self-signed certificate is the root above the leaf, so OpenSSL reports 19
         // instead of 18, and the digest looked up is the root's.
         PeerSetup s = ClientJudges(rooted.leaf, {rooted.leaf, rooted.root}, kDefault, {&rooted.root}, {});
         s.expected = {"Certificate validation: Self Signed cert SHA256 digest '" + HexDigest(rooted.root) +
                       "' found in local trust store",
                       "overriding with policy 'allow (w/o warning)': 19-"};
         return s;
       },
       true},
      {"UnpinnedRootRejected",
       [] {
         auto rooted = PinnedRootChain();
         // Pinning the leaf does not admit the chain: the error arises at the root, and the root's
         // digest is the one that would have to be pinned.
         PeerSetup s = ClientJudges(rooted.leaf, {rooted.leaf, rooted.root}, kAllowAll, {&rooted.leaf}, {});
         s.expected = {"Certificate validation failed: 19-self-signed certificate in certificate chain"};
         return s;
       },
       false},
      {"TruncatedChainRejected",
       [] {
         auto chain = CertFactory::Chain(PeerOptions());
         // The leaf without its intermediates: the trusted root cannot be reached.
         PeerSetup s = ClientJudges(chain.leaf, {chain.leaf, chain.intermediate2}, kAllowAll, {}, {&chain.ca});
         // The chain is missing intermediate1. The search gets from the leaf to intermediate2 and
         // finds no issuer for it, so the trusted root is never reached.
         s.expected = {"Certificate validation failed: 20-"};
         return s;
       },
       false},
      {"ExpiredIntermediateRejected",
       [] {
         // The leaf itself is within its dates; only its issuer has expired. The case shows that
         // the dates of the whole chain count.
         CertOptions io = kova::testing::CaOptions("expired intermediate", 25);
         io.not_before_offset = -7200;
         io.not_after_offset = -3600;
         TestCert intermediate = CertFactory::Issued(io, Peers().ca);
         CertOptions lo = PeerOptions();
         lo.key_slot = 22;
         TestCert leaf = CertFactory::Issued(lo, intermediate);
         PeerSetup s = ClientJudges(leaf, {leaf, intermediate}, kDefault, {}, {&Peers().ca});
         s.expected = {"Certificate validation failed: 10-certificate has expired"};
         return s;
       },
       false},
      {"ClientWithoutCertificate",
       [] {
         // No log line is expected, only the failure: the server context demands a certificate, as
         // ContextFollowsPolicy checks, and this client has none to send.
         PeerSetup s;
         s.server = TrustingServer();
         s.client = PolicyBuilder()->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
         return s;
       },
       false},
      {"ServerWithoutCertificate",
       [] {
         // The client is complete and trusts the right CA, so the failure can only come from the
         // server having no certificate to present.
         PeerSetup s;
         s.server = PolicyBuilder()->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
         s.client = IdentityBuilder(Peers().client)->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
         return s;
       },
       false},
      {"Tls11OnlyPeer",
       [] {
         PeerSetup s;
         s.server = TrustingServer();
         s.client = IdentityBuilder(Peers().client)->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
         s.client_session = [](SSL* ssl) {
           // An SSL object inherits its context's options, so the one that forbids TLS 1.1 has to
           // be cleared before the version limits can take effect. The lower security level lets
           // the client offer the old version, which leaves the refusal to the server.
           SSL_clear_options(ssl, SSL_OP_NO_TLSv1_1);
           SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
           SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
           SSL_set_cipher_list(ssl, "DEFAULT@SECLEVEL=0");
         };
         return s;
       },
       false},
      {"MutualCaTrust",
       [] {
         PeerSetup s;
         s.server = TrustingServer();
         s.client = IdentityBuilder(Peers().client)->TrustStore_AddCertificate(ToX509Certificate(Peers().ca)).release();
         // Both sides verify in this process and log to the same place, so this covers the
         // server's judgement of the client as well.
         s.absent = {"Certificate validation failed"};
         return s;
       },
       true},
  };
  return cases;
}

// The parameter is an index into the table and a transport, so every case runs once per transport.
class HandshakeMatrixTest : public ::testing::TestWithParam<std::tuple<size_t, TlsTransport>> {};

TEST_P(HandshakeMatrixTest, Outcome) {
  const HandshakeCase& c = HandshakeCases()[std::get<0>(GetParam())];
  // Called before the capture starts, so messages from building the contexts cannot be mistaken
  // for those of the handshake.
  PeerSetup s = c.make();
  LogCapture capture;
  // The line about a pinned digest is logged at debug level and would be lost under a higher
  // threshold.
  ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
  auto result = kova::testing::HandshakeTlsPair(s.client->ssl_context(), s.server->ssl_context(),
                                                std::get<1>(GetParam()), s.client_session);
  if (c.succeeds) {
    EXPECT_TRUE(result.ok()) << "client: " << result.client.message() << ", server: " << result.server.message();
  } else {
    EXPECT_FALSE(result.ok());
    // A refusal has to be a real error on both sides. Without these checks a handshake that hung
    // until its time limit would pass as refused.
    EXPECT_NE(result.client, boost::asio::error::timed_out);
    EXPECT_NE(result.server, boost::asio::error::timed_out);
  }
  for (const auto& line : s.expected) {
    auto found = capture.FindText(line);
    EXPECT_TRUE(found) << "missing log line: " << line;
    // rfind with position 0 tests for a prefix. Only final refusals carry the error code:
    // "Certificate validation failed: 18-..." is checked, while "Certificate validation failed,
    // overriding ..." is not.
    if (found && line.rfind("Certificate validation failed: ", 0) == 0) {
      EXPECT_EQ(found->tag, "errorCode:NET1111");
    }
  }
  if (::testing::Test::HasFailure()) {
    for (const auto& m : capture.Messages()) std::cerr << m.level << " " << m.text.substr(0, 700) << "\n";
  }
  for (const auto& line : s.absent) EXPECT_FALSE(capture.FindText(line)) << "unexpected log line: " << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeMatrixTest,
                         ::testing::Combine(::testing::Range<size_t>(0, HandshakeCases().size()),
                                            ::testing::Values(TlsTransport::kTcp, TlsTransport::kUnix)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, TlsTransport>>& info) {
                           // Gives names such as ExpiredRejected_Tcp, so a failing case can be
                           // read from the test's name.
                           return std::string(HandshakeCases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == TlsTransport::kTcp ? "_Tcp" : "_Unix");
                         });

TEST(HandshakeLogTest, SelfSignedLevels) {
  // Pinned under the default policy: a debug line only; not pinned: a warning and one error.
  struct Case {
    bool pinned;
    int found_level;
    size_t errors;
  } cases[] = {{true, log_level::kDebug, 0}, {false, log_level::kWarning, 1}};
  for (const auto& c : cases) {
    std::vector<const TestCert*> pins;
    if (c.pinned) pins.push_back(&SelfSignedPeer());
    PeerSetup s = ClientJudges(SelfSignedPeer(), {}, kDefault, pins, {});
    LogCapture capture;
    ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
    auto result = kova::testing::HandshakeTlsPair(s.client->ssl_context(), s.server->ssl_context());
    // Under the default policy the pin alone decides the outcome.
    EXPECT_EQ(result.ok(), c.pinned);
    auto line = capture.FindText(c.pinned ? "found in local trust store" : "couldn't find SHA256 digest");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, c.found_level);
    EXPECT_EQ(line->component, "kova-net");
    size_t errors = 0, warnings = 0;
    for (const auto& m : capture.Messages()) {
      // The handshake logs other things at trace level; only lines about validation are counted.
      if (m.text.find("Certificate validation") == std::string::npos) continue;
      // More severe levels have smaller numbers, so this counts errors and whatever is worse. Each
      // comparison adds 0 or 1.
      errors += m.level <= log_level::kError;
      warnings += m.level == log_level::kWarning;
    }
    EXPECT_EQ(errors, c.errors);
    // Without a pin, the failed digest lookup gives the warning and the refusal gives the error.
    // With one there is neither.
    EXPECT_EQ(warnings, c.pinned ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Peer identity: a client that expects the peer's IP address.

TEST(PeerIdentityTest, AddressOrPin) {
  auto by_ca = CaIssuedPair(PeerOptions(KeyType::kRsa2048, {"IP:127.0.0.1"}));
  // Neither this certificate nor the rooted leaf names an IP address, so by address alone both
  // would be refused.
  const TestCert no_ip = CertFactory::SelfSigned(PeerOptions(KeyType::kRsa2048, {}));
  auto rooted = PinnedRootChain(PeerOptions(KeyType::kRsa2048, {"DNS:elsewhere.test"}));
  struct Case {
    const char* name;
    PeerSetup setup;
    const char* expected_ip;
    bool succeeds;
    // Null when only the outcome is checked.
    const char* line;
  } cases[] = {
      {"CaTrustedNamesAddress", ClientJudges(by_ca.server, {}, kDefault, {}, {&by_ca.ca}), "127.0.0.1", true, nullptr},
      {"CaTrustedOtherAddress", ClientJudges(by_ca.server, {}, kDefault, {}, {&by_ca.ca}), "127.0.0.2", false,
       "Certificate validation failed: 64-IP address mismatch\n"},
      {"PinnedLeafWithoutIp", ClientJudges(no_ip, {}, kDefault, {&no_ip}, {}), "127.0.0.1", true,
       "Certificate validation: peer identified by pinned SHA256 digest '"},
      {"PinnedRootLeafWithoutIp", ClientJudges(rooted.leaf, {rooted.leaf, rooted.root}, kDefault, {&rooted.root}, {}),
       "127.0.0.1", true, "Certificate validation: peer identified by pinned SHA256 digest '"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA-issued pair has its own CA: let the server trust it for the client's certificate.
    LogCapture capture;
    ScopedLogLevel level(kova::net::library_log_level, log_level::kTrace);
    const std::string ip = c.expected_ip;
    auto result = kova::testing::HandshakeTlsPair(
        c.setup.client->ssl_context(), c.setup.server->ssl_context(), TlsTransport::kTcp,
        [&](SSL* ssl) { ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str()), 1); });
    EXPECT_EQ(result.ok(), c.succeeds) << result.client.message() << " / " << result.server.message();
    if (c.line) {
      EXPECT_TRUE(capture.FindText(c.line)) << c.line;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Context contents and builder behaviour.

TEST(NetSecurityContextTest, TrustStoreLookup) {
  TestCert trusted = CertFactory::SelfSigned(PeerOptions());
  TestCert pinned = SelfSignedPeer();
  TestCert other = Peers().server;
  // The lookup has two sources, full certificates and bare digests. The same digest is added twice
  // to show that a duplicate does no harm.
  ContextPtr ctx = PolicyBuilder()
                       ->TrustStore_AddCertificate(ToX509Certificate(trusted))
                       .LocalStore_AddSHA256Digest(X509Certificate::SHA256Digest(pinned.cert()))
                       .LocalStore_AddSHA256Digest(X509Certificate::SHA256Digest(pinned.cert()))
                       .release();
  EXPECT_TRUE(ctx->is_peer_cert_present_in_trust_store(X509Certificate::SHA256Digest(trusted.cert())));
  EXPECT_TRUE(ctx->is_peer_cert_present_in_trust_store(X509Certificate::SHA256Digest(pinned.cert())));
  EXPECT_FALSE(ctx->is_peer_cert_present_in_trust_store(X509Certificate::SHA256Digest(other.cert())));
  EXPECT_FALSE(ctx->is_peer_cert_present_in_trust_store(NetSecurityContext::Digest{}));
}

TEST(NetSecurityContextTest, CertificateAndKeyAccessors) {
  // A context without an identity is valid: the accessors return null and the OpenSSL context
  // holds no certificate either.
  ContextPtr empty = PolicyBuilder()->release();
  EXPECT_FALSE(empty->get_certificate());
  EXPECT_FALSE(empty->get_private_key());
  EXPECT_EQ(SSL_CTX_get0_certificate(empty->ssl_context().native_handle()), nullptr);

  auto cert = ToX509Certificate(Peers().server);
  auto key = ToPrivateKey(Peers().server);
  auto builder = PolicyBuilder();
  // The empty list at the end must change nothing; the checks below expect the certificate set
  // just before it.
  builder->UsePrivateKey(key).UseCertificate(cert).UseCertificate(std::vector<X509Certificate::Ptr>());
  ContextPtr ctx = builder->release();
  // Compares the pointers: the context hands back the very objects given to the builder. The check
  // on the native context compares contents instead.
  EXPECT_EQ(ctx->get_certificate(), cert);
  EXPECT_EQ(ctx->get_private_key(), key);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx->ssl_context().native_handle()), cert->get()), 0);
}

TEST(NetSecurityContextTest, ContextFollowsPolicy) {
  ContextPtr ctx = PolicyBuilder()->release();
  SSL_CTX* c = ctx->ssl_context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_3_VERSION);
  const uint64_t options = SSL_CTX_get_options(c);
  EXPECT_EQ(options & (SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3), 0u);
  // Two bits are taken out of the expected set before the comparison. All the remaining ones must
  // be set, while options beyond them are allowed.
  const uint64_t kept = static_cast<uint64_t>(kova::crypto::tls::SAFE_TLS_OPTIONS) & ~uint64_t{0x28000000};
  EXPECT_EQ(options & kept, kept);
  EXPECT_NE(SSL_CTX_get_mode(c) & SSL_MODE_RELEASE_BUFFERS, 0);
  // The second flag has an effect only on the server side. It turns a missing client certificate
  // into a failed handshake.
  EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

TEST(NetSecurityContextTest, UseCertificateFileKeepsLeafAndChain) {
  kova::testing::TempDir dir;
  auto chain = CertFactory::Chain(PeerOptions());
  kova::testing::WriteTextFile(dir.File("chain.pem"), chain.PresentedPem());
  ContextPtr server = PolicyBuilder()
                          ->UsePrivateKey(ToPrivateKey(chain.leaf))
                          .UseCertificateFile(dir.File("chain.pem"))
                          .TrustStore_AddCertificate(ToX509Certificate(Peers().ca))
                          .release();
  ASSERT_TRUE(server->get_certificate());
  EXPECT_EQ(*server->get_certificate(), *ToX509Certificate(chain.leaf));
  // The contents are equal but the X509 object is another one, since the context read its own from
  // the file.
  EXPECT_NE(server->get_certificate()->get(), chain.leaf.cert());

  // Trusts only the root, so the handshake succeeds only if the server sends both intermediates.
  ContextPtr client = IdentityBuilder(Peers().client)->TrustStore_AddCertificate(ToX509Certificate(chain.ca)).release();
  // The pair is kept as an object here because the client's SSL is examined after the handshake.
  kova::testing::LoopbackTlsPair pair(client->ssl_context(), server->ssl_context());
  auto result = pair.Handshake();
  ASSERT_TRUE(result.ok()) << result.client.message() << " / " << result.server.message();
  // On the client side this list includes the server's leaf. It belongs to the SSL object and must
  // not be freed here.
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(pair.client_ssl());
  ASSERT_NE(presented, nullptr);
  EXPECT_EQ(sk_X509_num(presented), 3);
}

TEST(NetSecurityContextTest, UseCertificateChainPresentsIntermediates) {
  auto chain = CertFactory::Chain(PeerOptions());
  // The order is leaf first, then each certificate's issuer. The head becomes the context's own
  // certificate and has to match the private key.
  ContextPtr server = PolicyBuilder()
                          ->UsePrivateKey(ToPrivateKey(chain.leaf))
                          .UseCertificate(std::vector<X509Certificate::Ptr>{ToX509Certificate(chain.leaf),
                                                                            ToX509Certificate(chain.intermediate2),
                                                                            ToX509Certificate(chain.intermediate1)})
                          .TrustStore_AddCertificate(ToX509Certificate(Peers().ca))
                          .release();
  EXPECT_EQ(*server->get_certificate(), *ToX509Certificate(chain.leaf));
  ContextPtr client = IdentityBuilder(Peers().client)->TrustStore_AddCertificate(ToX509Certificate(chain.ca)).release();
  kova::testing::LoopbackTlsPair pair(client->ssl_context(), server->ssl_context());
  ASSERT_TRUE(pair.Handshake().ok());
  EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(pair.client_ssl())), 3);
}

struct BadInputCase {
  const char* name;
  // The directory is passed for the file case; the other cases ignore it.
  std::function<void(NetSecurityContext::Builder&, const std::string& dir)> call;
  const char* line;       // start of the NET1120 line
  const char* exception;  // part of the exception's text
};

TEST(NetSecurityContextTest, BadInputThrowsAndKeepsBuilder) {
  kova::testing::TempDir dir;
  // `small` fails on its key size alone, whereas `other` is acceptable in itself but does not
  // belong to the installed key or certificate. That separates the two kinds of refusal.
  const TestCert small = CertFactory::SelfSigned(PeerOptions(KeyType::kRsa1024));
  const TestCert other = CertFactory::SelfSigned(PeerOptions(KeyType::kRsa2048, {"IP:127.0.0.1"}));
  BadInputCase cases[] = {
      {"SmallKeyCertificate",
       [&](NetSecurityContext::Builder& b, const std::string&) { b.UseCertificate(ToX509Certificate(small)); },
       "NetSecurityContext::Builder: SSL - failed to use certificate: x", "ee key too small"},
      {"SmallKeyInChainHead",
       [&](NetSecurityContext::Builder& b, const std::string&) {
         b.UseCertificate(std::vector<X509Certificate::Ptr>{ToX509Certificate(small)});
       },
       "NetSecurityContext::Builder: SSL - failed to use certificate: x", "ee key too small"},
      {"MismatchedKey",
       [&](NetSecurityContext::Builder& b, const std::string&) { b.UsePrivateKey(ToPrivateKey(other)); },
       "NetSecurityContext::Builder: SSL - failed to use private key: x", "key values mismatch"},
      {"CertificateNotMatchingKey",
       [&](NetSecurityContext::Builder& b, const std::string&) { b.UseCertificate(ToX509Certificate(other)); },
       "NetSecurityContext::Builder: SSL - failed to use certificate: x", "key values mismatch"},
      {"MissingChainFile",
       [&](NetSecurityContext::Builder& b, const std::string& d) { b.UseCertificateFile(d + "/missing.pem"); },
       "NetSecurityContext::Builder: SSL - failed to use certificate chain file: ", "kova.net.openssl: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ToX509Certificate(Peers().server);
    auto key = ToPrivateKey(Peers().server);
    auto builder = PolicyBuilder();
    // A good pair goes in first, both to give the mismatch cases something to clash with and to
    // see afterwards that the failed call left it alone.
    builder->UsePrivateKey(key).UseCertificate(cert);
    LogCapture capture;
    try {
      c.call(*builder, dir.path());
      ADD_FAILURE() << "no exception";
    } catch (const kova::net::exception& e) {
      // The prefix shows that the text comes from the OpenSSL error path. An exception of another
      // type is not caught here and fails the test.
      EXPECT_EQ(std::string(e.what()).rfind("kova.net.openssl: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.exception), std::string::npos) << e.what();
    }
    auto line = capture.FindTag("errorCode:NET1120");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.rfind(c.line, 0), 0u) << line->text;
    if (std::string(c.name) == "MissingChainFile") {
      // The file's path has to appear in the line, followed by the error details.
      EXPECT_NE(line->text.find(dir.path() + "/missing.pem, x"), std::string::npos) << line->text;
    }
    // The builder is still usable and holds what was installed before.
    ContextPtr ctx = builder->LocalStore_AddSHA256Digest(NetSecurityContext::Digest{}).release();
    // The same pointers as before the failed call, so neither half of the pair was replaced.
    EXPECT_EQ(ctx->get_certificate(), cert);
    EXPECT_EQ(ctx->get_private_key(), key);
    SSL_CTX* native = ctx->ssl_context().native_handle();
    // The builder's own records could be right while the OpenSSL context had changed, so the
    // native side is checked too, including that its key and certificate still fit together.
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(native), cert->get()), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
  }
}

TEST(NetSecurityContextTest, SmallKeyRefusedWithoutInstalledKey) {
  // No key is installed, so a mismatch cannot be the cause: the certificate is refused for its
  // size alone.
  auto builder = PolicyBuilder();
  LogCapture capture;
  try {
    builder->UseCertificate(ToX509Certificate(CertFactory::SelfSigned(PeerOptions(KeyType::kRsa1024))));
    ADD_FAILURE() << "no exception";
  } catch (const kova::net::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ee key too small"), std::string::npos) << e.what();
  }
  auto line = capture.FindTag("errorCode:NET1120");
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find("ee key too small"), std::string::npos) << line->text;
  // The refused certificate was not recorded, and the builder can still be released.
  EXPECT_FALSE(builder->release()->get_certificate());
}

TEST(NetSecurityContextTest, BogusListsThrowCryptoException) {
  // Each row has one unusable list and two approved ones, so the exception can be put down to that
  // list.
  struct Case {
    const char* tls12;
    const char* tls13;
    const char* curves;
  } cases[] = {
      {"NOT-A-CIPHER", kova::crypto::tls::APPROVED_TLS13_CIPHER_SUITES, kova::crypto::tls::APPROVED_TLS_CURVES},
      {kova::crypto::tls::APPROVED_TLS12_CIPHER_SUITES, kova::crypto::tls::APPROVED_TLS13_CIPHER_SUITES, "P-999"},
      {kova::crypto::tls::APPROVED_TLS12_CIPHER_SUITES, "TLS_NOT_A_SUITE", kova::crypto::tls::APPROVED_TLS_CURVES},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    // The builder's constructor already applies the lists, so no builder comes into being. The
    // exception is the crypto one, not the net exception thrown by the builder's methods.
    EXPECT_THROW(NetSecurityContext::Builder(boost::asio::ssl::context::tls, c.tls12, c.tls13, c.curves),
                 kova::crypto::exception);
    EXPECT_TRUE(capture.FindTag("errorCode:CRYPTO20"));
  }
}

TEST(NetSecurityContextTest, TrustStoreRefusalThrows) {
  auto builder = PolicyBuilder();
  auto ca = ToX509Certificate(Peers().ca);
  builder->TrustStore_AddCertificate(ca);
  LogCapture capture;
  // The same certificate twice is accepted by OpenSSL 3; a null one is refused.
  EXPECT_NO_THROW(builder->TrustStore_AddCertificate(ca));
  // The list is handled in order. The good certificate in front has already been added when the
  // null one throws, and it is not taken back.
  EXPECT_THROW(builder->TrustStore_AddCertificate(std::vector<X509Certificate::Ptr>{
                   ToX509Certificate(SelfSignedPeer()), X509Certificate::Ptr()}),
               kova::net::exception);
  // Refusals by the verify callback carry this code as well, so the text has to be checked to know
  // which of the two was logged.
  auto line = capture.FindTag("errorCode:NET1111");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text.rfind("NetSecurityContext::Builder::X509TrustStore: X509 - failed to add certificate: x", 0), 0u);
  // The certificate before the refused one stays trusted and recorded.
  ContextPtr ctx = builder->release();
  EXPECT_TRUE(ctx->is_peer_cert_present_in_trust_store(X509Certificate::SHA256Digest(SelfSignedPeer().cert())));
  EXPECT_TRUE(ctx->is_peer_cert_present_in_trust_store(X509Certificate::SHA256Digest(Peers().ca.cert())));
}

TEST(NetSecurityContextTest, AbandonedBuilderReleasesEverything) {
  // Run under LeakSanitizer: nothing of an unreleased builder may stay behind.
  auto builder = IdentityBuilder(Peers().server);
  builder->TrustStore_AddCertificate(ToX509Certificate(Peers().ca))
      .LocalStore_AddSHA256Digest(X509Certificate::SHA256Digest(SelfSignedPeer().cert()));
  // Destroys the builder without release(). There is nothing to assert: the leak checker is what
  // would report a failure.
  builder.reset();
  SUCCEED();
}

TEST(NetSecurityContextTest, VerifyCallbackWithoutCurrentCertificate) {
  ContextPtr ctx = PolicyBuilder()->LocalStore_AddSHA256Digest(NetSecurityContext::Digest{}).release();
  // The callback is called on the concrete type, which is what the builder creates behind the base
  // pointer.
  auto* net_ctx = static_cast<NetSecurityContext*>(ctx.get());
  struct Case {
    int error;
    const char* text;
  } cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "Certificate validation failed: 18-self-signed certificate"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "Certificate validation failed: 19-self-signed certificate in certificate chain"},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, "Certificate validation failed: 64-IP address mismatch"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "Certificate validation failed: 20-unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    // A bare store context has an error code but no current certificate, a state that an ordinary
    // handshake does not produce easily.
    X509_STORE_CTX* store = X509_STORE_CTX_new();
    ASSERT_NE(store, nullptr);
    X509_STORE_CTX_set_error(store, c.error);
    // This wrapper does not own the store context, so each one is freed by hand after its last
    // use.
    boost::asio::ssl::verify_context verify(store);
    LogCapture capture;
    // The error in the store decides, not the `true` passed in. For 18 and 19 the default policy
    // would allow an override, but with no certificate there is no digest to look up, so they are
    // refused as well.
    EXPECT_FALSE(net_ctx->VerifyCallback(true, verify));
    auto line = capture.FindTag("errorCode:NET1111");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.text);
    X509_STORE_CTX_free(store);
  }
  // No error: OpenSSL's own verdict stands.
  X509_STORE_CTX* store = X509_STORE_CTX_new();
  X509_STORE_CTX_set_error(store, X509_V_OK);
  boost::asio::ssl::verify_context verify(store);
  // With X509_V_OK in the store the first argument is returned unchanged, so both values are
  // tried.
  EXPECT_TRUE(net_ctx->VerifyCallback(true, verify));
  EXPECT_FALSE(net_ctx->VerifyCallback(false, verify));
  X509_STORE_CTX_free(store);
}

}  // namespace
}  // namespace net
}  // namespace kova

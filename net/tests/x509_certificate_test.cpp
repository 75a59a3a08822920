/*
 * Checks loading, printing, hashing and inspecting certificates and private keys, with the openssl
 * program as the independent judge wherever it can give the same answer. Certificates are
 * generated in memory, written to a temporary directory when a file is needed, and then read back
 * through the code under test and through a shell command. The loading tests run twice, once with
 * a file path and once with the PEM text itself, and cover the forms that set an error code as
 * well as those that throw. Log lines are captured and compared too, so their wording and level
 * are part of what is tested.
 */
#include "net/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/log.h"
#include "crypto/openssl_error.h"
#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/pty_child.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

using kova::testing::CertFactory;
using kova::testing::CertOptions;
using kova::testing::KeyType;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::TestCert;
using kova::testing::TestChain;

// Runs the command through the shell and returns its standard output only, so a caller that wants
// error text adds 2>&1. The exit status is dropped and a failed start gives an empty string, which
// means callers must judge by the text.
std::string Command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Removes all trailing line ends, so "OK\r\n" and "OK\n\n" both become "OK". An empty string is
// returned as it is.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Formats the subject in OpenSSL's one-line style, which is also what "openssl x509 -subject"
// prints, so the two can be compared as plain text.
std::string Subject(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, so the string must be built before the BIO
  // is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

// The log levels are members, so they hold from before the test body until after it, and captures
// opened anywhere in a test see the debug lines.
class CertTest : public kova::testing::TempDirTest {
 protected:
  // Debug lines are read by several tests.
  ScopedLogLevel net_level_{kova::net::library_log_level, kova::log_level::kTrace};
  ScopedLogLevel crypto_level_{kova::crypto::library_log_level, kova::log_level::kTrace};
};

// ---- the factory, checked by the openssl program -------------------------------------------

TEST_F(CertTest, FactoryChainVerifiesWithTheOpensslProgram) {
  TestChain chain = CertFactory::Chain();
  chain.ca.WriteCertPem(File("ca.pem"));
  kova::testing::WriteTextFile(File("untrusted.pem"), chain.intermediate1.CertPem() + chain.intermediate2.CertPem());
  chain.leaf.WriteCertPem(File("leaf.pem"));
  // On success openssl prints the file name followed by ": OK". Error output is merged in, so a
  // failed verification shows its reason in the comparison.
  EXPECT_EQ(Chomp(Command("openssl verify -CAfile " + File("ca.pem") + " -untrusted " + File("untrusted.pem") + " " +
                      File("leaf.pem") + " 2>&1")),
            File("leaf.pem") + ": OK");
  std::string text = Command("openssl x509 -noout -ext subjectAltName -in " + File("leaf.pem"));
  EXPECT_NE(text.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << text;
}

// ---- loading ---------------------------------------------------------------------------------

struct Source {
  const char* name;
  // True when the loader gets a path, false when it gets the PEM text itself.
  bool file;
};
const Source kSources[] = {{"file", true}, {"data", false}};

// Hides the difference between the file and the data functions, so that each test body is written
// once. Input must be called first, since its result is what One, Chain and Key expect for the
// current parameter.
class LoadTest : public CertTest, public ::testing::WithParamInterface<Source> {
 protected:
  // Stores `text` as a file for the file forms; returns what the loader takes.
  std::string Input(const std::string& text) {
    if (!GetParam().file) return text;
    // The counter gives each input its own file, so a test can prepare several without overwriting
    // an earlier one.
    std::string path = File("input-" + std::to_string(++counter_) + ".pem");
    kova::testing::WriteTextFile(path, text);
    return path;
  }
  X509Certificate::Ptr One(const std::string& input, boost::system::error_code& ec) {
    return GetParam().file ? X509Certificate::FromPemFile(input, ec) : X509Certificate::FromPemData(input, ec);
  }
  // The overloads without an error code report failure by throwing, those with one by an empty
  // result and the code.
  X509Certificate::Ptr One(const std::string& input) {
    return GetParam().file ? X509Certificate::FromPemFile(input) : X509Certificate::FromPemData(input);
  }
  std::vector<X509Certificate::Ptr> Chain(const std::string& input, boost::system::error_code& ec) {
    return GetParam().file ? X509Certificate::FromPemFileNew(input, ec) : X509Certificate::FromPemDataNew(input, ec);
  }
  std::vector<X509Certificate::Ptr> Chain(const std::string& input) {
    return GetParam().file ? X509Certificate::FromPemFileNew(input) : X509Certificate::FromPemDataNew(input);
  }
  RSAPrivateKey::Ptr Key(const std::string& input, boost::system::error_code& ec) {
    return GetParam().file ? RSAPrivateKey::FromPemFile(input, ec) : RSAPrivateKey::FromPemData(input, ec);
  }
  RSAPrivateKey::Ptr Key(const std::string& input) {
    return GetParam().file ? RSAPrivateKey::FromPemFile(input) : RSAPrivateKey::FromPemData(input);
  }

 private:
  int counter_ = 0;
};

TEST_P(LoadTest, ThreeCertificates) {
  TestChain chain = CertFactory::Chain();
  const std::string pem = chain.PresentedPem();
  const std::string input = Input(pem);
  LogCapture capture;

  boost::system::error_code ec;
  // The input holds three certificates and this form returns the first, which is the leaf.
  X509Certificate::Ptr first = One(input, ec);
  ASSERT_TRUE(first);
  EXPECT_FALSE(ec);
  kova::testing::WriteTextFile(File("presented.pem"), pem);
  EXPECT_EQ("subject=" + Subject(first->get()) + "\n", Command("openssl x509 -noout -subject -in " + File("presented.pem")));

  // Drops what the single load logged, so that the count below covers the chain load alone.
  capture.Clear();
  std::vector<X509Certificate::Ptr> all = Chain(input, ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(X509_cmp(all[0]->get(), chain.leaf.cert()), 0);
  EXPECT_EQ(X509_cmp(all[1]->get(), chain.intermediate2.cert()), 0);
  EXPECT_EQ(X509_cmp(all[2]->get(), chain.intermediate1.cert()), 0);
  // The chain is read until no further certificate is found. That last attempt always fails and is
  // the normal end, so it is logged once at debug level and not as an error.
  EXPECT_EQ(capture.CountText("X509Certificate: PEM - failed to read X509 chain: x"), 1u);
  auto end = capture.FindText("X509Certificate: PEM - failed to read X509 chain: x");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->level, log_level::kDebug);
  EXPECT_EQ(end->component, "kova-net");
  EXPECT_EQ(Chain(input).size(), 3u);
  EXPECT_EQ(ERR_peek_error(), 0UL);  // the end of the chain leaves nothing queued
}

TEST_P(LoadTest, DamagedSecondBlockEndsTheChainWithoutError) {
  TestChain chain = CertFactory::Chain();
  std::string second = chain.intermediate2.CertPem();
  // An exclamation mark does not occur in base64, so the second block cannot be decoded. Loading
  // stops there, and the intact third certificate is not reached either, which leaves one of
  // three.
  second[second.size() / 2] = '!';
  const std::string input = Input(chain.leaf.CertPem() + second + chain.intermediate1.CertPem());
  boost::system::error_code ec;
  std::vector<X509Certificate::Ptr> all = Chain(input, ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(X509_cmp(all[0]->get(), chain.leaf.cert()), 0);
}

TEST_P(LoadTest, WhatIsNoCertificateFailsWithACode) {
  TestCert cert = CertFactory::SelfSigned();
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // part of OpenSSL's message
  };
  const Case cases[] = {
      {"key only", cert.KeyPem(), "no start line"},
      {"DER", cert.CertDer(), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Input(c.text);
    LogCapture capture;
    boost::system::error_code ec;
    EXPECT_FALSE(One(input, ec));
    ASSERT_TRUE(ec);
    // The addresses are compared, so it must be the very category object of the crypto library.
    EXPECT_EQ(&ec.category(), kova::crypto::openssl::error::category);
    EXPECT_NE(ec.message().find(c.reason), std::string::npos) << ec.message();
    auto line = capture.FindTag("errorCode:NET1109");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.rfind("X509Certificate: PEM - failed to read X509: x", 0), 0u) << line->text;
    EXPECT_EQ(line->level, log_level::kError);
    // Nothing readable at the very start is an error for the chain form too, with the same code as
    // the single form. Only a failure after the first certificate counts as the end of the chain.
    boost::system::error_code chain_ec;
    EXPECT_TRUE(Chain(input, chain_ec).empty());
    EXPECT_EQ(chain_ec, ec);
    EXPECT_THROW(One(input), kova::net::exception);
    EXPECT_THROW(Chain(input), kova::net::exception);
  }
}

TEST_P(LoadTest, PrivateKeys) {
  TestCert rsa = CertFactory::SelfSigned();
  CertOptions ec_options;
  ec_options.key_type = KeyType::kP256;
  TestCert ec_cert = CertFactory::SelfSigned(ec_options);
  // Despite its name RSAPrivateKey also loads elliptic curve keys, so both kinds go through the
  // same checks.
  for (const TestCert* c : {&rsa, &ec_cert}) {
    // Key-only PEM and a certificate-plus-key file both give the key.
    for (const std::string& text : {c->KeyPem(), c->CertPem() + c->KeyPem()}) {
      boost::system::error_code ec;
      RSAPrivateKey::Ptr key = Key(Input(text), ec);
      ASSERT_TRUE(key);
      EXPECT_FALSE(ec);
      EXPECT_EQ(EVP_PKEY_eq(key->get(), c->key()), 1);
      // The second load creates another object, so this equality must compare the keys and not the
      // pointers.
      EXPECT_TRUE(key == Key(Input(text)));
    }
  }
  EXPECT_FALSE(Key(Input(rsa.KeyPem())) == Key(Input(ec_cert.KeyPem())));
  // Empty pointers take part in the comparison: two of them are equal, and an empty one differs
  // from any key.
  RSAPrivateKey::Ptr none;
  EXPECT_TRUE(none == RSAPrivateKey::Ptr());
  EXPECT_TRUE(none != Key(Input(rsa.KeyPem())));

  LogCapture capture;
  boost::system::error_code ec;
  EXPECT_FALSE(Key(Input(rsa.CertPem()), ec));
  EXPECT_TRUE(ec);
  auto line = capture.FindTag("errorCode:NET1109");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text.rfind("RSAPrivateKey: PEM - failed to read private key: x", 0), 0u) << line->text;
  EXPECT_THROW(Key(Input(rsa.CertPem())), kova::net::exception);
}

TEST_P(LoadTest, EncryptedKeyFailsWithoutPromptingOnTheTerminal) {
  TestCert cert = CertFactory::SelfSigned();
  const std::string input = Input(cert.EncryptedKeyPem("x"));
  // The child's controlling terminal is a pseudo-terminal nobody types on: a prompt would block
  // until the time limit kills it.
  auto result = kova::testing::RunInPtyChild(
      [&] {
        LogCapture capture;
        boost::system::error_code ec;
        EXPECT_FALSE(Key(input, ec));
        EXPECT_TRUE(ec);
        auto line = capture.FindTag("errorCode:NET1109");
        EXPECT_TRUE(line && line->text.rfind("RSAPrivateKey: PEM - failed to read private key: ", 0) == 0);
        EXPECT_THROW(Key(input), kova::net::exception);
      },
      10);
  EXPECT_TRUE(result.ExitedWith(0)) << (result.signaled ? "killed (blocked on a prompt?)\n" : "") << result.output;
  // A prompt that was shown but did not block would still be a failure, so the terminal output is
  // searched as well.
  EXPECT_EQ(result.output.find("pass phrase"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, LoadTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

TEST_F(CertTest, MissingFile) {
  const std::string path = File("missing.pem");
  LogCapture capture;
  boost::system::error_code ec;
  EXPECT_FALSE(X509Certificate::FromPemFile(path, ec));
  // The code is 0x80000000 for a system error plus 2 for the missing file, that is 0x80000002. As
  // a signed 32-bit value this is -2147483648 + 2 = -2147483646.
  EXPECT_EQ(ec.value(), -2147483646);  // OpenSSL's system-error flag makes it negative
  auto line = capture.FindTag("errorCode:NET1132");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text.rfind("X509Certificate: BIO - failed to read from file: x80000002-", 0), 0u) << line->text;
  EXPECT_NE(line->text.find("No such file or directory"), std::string::npos) << line->text;

  boost::system::error_code chain_ec;
  EXPECT_TRUE(X509Certificate::FromPemFileNew(path, chain_ec).empty());
  EXPECT_EQ(chain_ec, ec);
  boost::system::error_code key_ec;
  EXPECT_FALSE(RSAPrivateKey::FromPemFile(path, key_ec));
  EXPECT_EQ(key_ec, ec);
  EXPECT_TRUE(capture.FindText("RSAPrivateKey: BIO - failed to read from file: x80000002-"));

  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one list.
  for (auto load : {+[](const std::string& p) { X509Certificate::FromPemFile(p); },
                    +[](const std::string& p) { X509Certificate::FromPemFileNew(p); },
                    +[](const std::string& p) { RSAPrivateKey::FromPemFile(p); }}) {
    try {
      load(path);
      ADD_FAILURE() << "no exception";
    } catch (const kova::net::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("kova.net.openssl: -2147483646-", 0), 0u) << e.what();
    }
  }
}

// ---- output and digest ----------------------------------------------------------------------

TEST_F(CertTest, PemOutputMatchesTheOpensslProgramAlsoBeyond16KiB) {
  TestCert small = CertFactory::SelfSigned();
  // Six hundred alternative names push the PEM text over 16384 bytes, so output that is limited to
  // a buffer of that size would be cut and the comparison would fail.
  TestCert big = CertFactory::SelfSigned(CertFactory::ManySans(600));
  ASSERT_GT(big.CertPem().size(), 16384u);
  for (const TestCert* c : {&small, &big}) {
    c->WriteCertPem(File("c.pem"));
    X509Certificate::Ptr cert = X509Certificate::FromPemFile(File("c.pem"));
    // Compared without trimming, so the line ends must match as well.
    EXPECT_EQ(cert->ToPemData(), Command("openssl x509 -in " + File("c.pem")));
  }
  X509Certificate::Ptr cert = X509Certificate::FromPemData(big.CertPem());
  // Unlike the PEM output, the readable dump is limited: it stops after 16383 characters, and the
  // big certificate reaches exactly that.
  std::string dump = cert->to_string();
  EXPECT_EQ(dump.size(), 16383u);
  EXPECT_EQ(dump.rfind("Certificate:\n", 0), 0u);
  EXPECT_LT(small.CertPem().size(), 16383u);
  std::string small_dump = X509Certificate::FromPemData(small.CertPem())->to_string();
  EXPECT_NE(small_dump.find("Subject: O=kova test; CN=localhost"), std::string::npos) << small_dump;
}

TEST_F(CertTest, DigestMatchesTheOpensslFingerprint) {
  TestCert c = CertFactory::SelfSigned();
  c.WriteCertPem(File("c.pem"));
  std::string fingerprint = Chomp(Command("openssl x509 -noout -fingerprint -sha256 -in " + File("c.pem")));
  // The program prints a label, an equals sign and pairs of upper-case hex digits with colons.
  // Text such as "Fingerprint=AB:CD" becomes "abcd", the form DigestToHexString gives.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  X509Certificate::Ptr cert = X509Certificate::FromPemFile(File("c.pem"));
  EXPECT_EQ(kova::crypto::DigestToHexString(cert->SHA256Digest()), fingerprint);
  EXPECT_EQ(kova::crypto::DigestToHexString(X509Certificate::SHA256Digest(c.cert())), fingerprint);

  PeerAuthentication peer(cert);
  EXPECT_EQ(peer.to_string(), "{certificate sha256 '" + fingerprint + "'}");
  EXPECT_EQ(PeerAuthentication().to_string(), "{certificate: none}");
  EXPECT_TRUE(PeerAuthentication() == PeerAuthentication());
  // This certificate is parsed anew from the same PEM, so the comparison goes by content and not
  // by object.
  EXPECT_TRUE(peer == PeerAuthentication(X509Certificate::FromPemData(c.CertPem())));
  EXPECT_FALSE(peer == PeerAuthentication());
  EXPECT_FALSE(peer == PeerAuthentication(X509Certificate::FromPemData(CertFactory::SelfSigned().CertPem())));
}

// ---- inspections ----------------------------------------------------------------------------

TEST_F(CertTest, ExtendedKeyUsageNames) {
  CertOptions both;
  both.extended_key_usage = "serverAuth,clientAuth";
  // GetEKU appends to the string it is given and puts nothing between the usages, so the earlier
  // text stays in front and the two names run together.
  std::string eku = "kept:";
  EXPECT_TRUE(X509Certificate::GetEKU(CertFactory::SelfSigned(both).cert(), eku));
  EXPECT_EQ(eku, "kept:TLS Web Server AuthenticationTLS Web Client Authentication");

  CertOptions none;
  none.extended_key_usage.clear();
  // Without the extension the function returns false and must leave the caller's string alone.
  std::string untouched = "untouched";
  EXPECT_FALSE(X509Certificate::GetEKU(CertFactory::SelfSigned(none).cert(), untouched));
  EXPECT_EQ(untouched, "untouched");
}

TEST_F(CertTest, KeyTypeSizeAndCurve) {
  struct Case {
    KeyType type;
    // OpenSSL's number for the key type. The curve keys share one value, so only the curve name
    // tells them apart.
    int id;
    int bits;
    const char* curve;  // null: not an EC key
  };
  const Case cases[] = {
      {KeyType::kRsa2048, 6, 2048, nullptr},      {KeyType::kRsa1024, 6, 1024, nullptr},
      {KeyType::kP256, 408, 256, "prime256v1"},   {KeyType::kP384, 408, 384, "secp384r1"},
      {KeyType::kSecp256k1, 408, 256, "secp256k1"}, {KeyType::kEd25519, EVP_PKEY_ED25519, 256, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kova::testing::KeyTypeName(c.type));
    CertOptions o;
    o.key_type = c.type;
    TestCert cert = CertFactory::SelfSigned(o);
    int id = 0, bits = 0;
    EXPECT_TRUE(X509Certificate::GetCertKeyIDAndLength(cert.cert(), id, bits));
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(bits, c.bits);
    std::string curve = "before";
    // Only the elliptic curve keys yield a name. For RSA and Ed25519 the call returns false and
    // the string keeps its earlier value.
    EXPECT_EQ(X509Certificate::GetECCurve(cert.cert(), curve), c.curve != nullptr);
    EXPECT_EQ(curve, c.curve ? c.curve : "before");
  }
  // A certificate without a public key.
  X509* bare = X509_new();
  int id = 0, bits = 0;
  // On failure both outputs are set to -1, so the zeros they started with must not survive.
  EXPECT_FALSE(X509Certificate::GetCertKeyIDAndLength(bare, id, bits));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(bits, -1);
  std::string curve;
  EXPECT_FALSE(X509Certificate::GetECCurve(bare, curve));
  X509_free(bare);
}

TEST_F(CertTest, BasicConstraintsCa) {
  CertOptions ca_false;
  ca_false.basic_constraints = "CA:FALSE";
  EXPECT_TRUE(X509Certificate::GetBasicConstraintsCa(CertFactory::SelfSigned(kova::testing::CaOptions("ca", 1)).cert()));
  EXPECT_FALSE(X509Certificate::GetBasicConstraintsCa(CertFactory::SelfSigned(ca_false).cert()));
  EXPECT_FALSE(X509Certificate::GetBasicConstraintsCa(CertFactory::SelfSigned().cert()));
}

TEST_F(CertTest, Equality) {
  TestCert c = CertFactory::SelfSigned();
  X509Certificate::Ptr a = X509Certificate::FromPemData(c.CertPem());
  X509Certificate::Ptr b = X509Certificate::FromPemData(c.CertPem());
  X509Certificate::Ptr other = X509Certificate::FromPemData(CertFactory::SelfSigned().CertPem());
  // Makes sure there are two separate objects, otherwise the equality below could pass by
  // comparing addresses.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(a == a);
  EXPECT_TRUE(a != other);
  EXPECT_TRUE(X509Certificate::Ptr() == X509Certificate::Ptr());
  EXPECT_TRUE(a != X509Certificate::Ptr());
  // Pointers to const are a different type, so the comparison of contents must also be in effect
  // for them and not fall back to comparing addresses.
  boost::intrusive_ptr<const X509Certificate> ca(a), cb(b), empty;
  EXPECT_TRUE(ca == cb);
  EXPECT_TRUE(ca != empty);
  EXPECT_TRUE(empty == boost::intrusive_ptr<const X509Certificate>());
}

TEST_F(CertTest, StackToVector) {
  EXPECT_TRUE(X509Certificate::FromX509StackToVector(nullptr).empty());
  TestChain chain = CertFactory::Chain();
  STACK_OF(X509)* stack = sk_X509_new_null();
  EXPECT_TRUE(X509Certificate::FromX509StackToVector(stack).empty());
  // The stack gets duplicates because it frees its elements below, while the chain still owns the
  // originals.
  sk_X509_push(stack, X509_dup(chain.leaf.cert()));
  sk_X509_push(stack, X509_dup(chain.intermediate2.cert()));
  std::vector<X509Certificate::Ptr> certs = X509Certificate::FromX509StackToVector(stack);
  // The stack and its certificates are released before the result is used, so the vector must hold
  // its own claim on them.
  sk_X509_pop_free(stack, X509_free);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(X509_cmp(certs[0]->get(), chain.leaf.cert()), 0);
  EXPECT_EQ(X509_cmp(certs[1]->get(), chain.intermediate2.cert()), 0);
  EXPECT_FALSE(certs[1]->ToPemData().empty());  // outlives the stack
}

TEST_F(CertTest, SelfSignedTest) {
  TestChain chain = CertFactory::Chain();
  CertOptions usage;
  usage.key_usage = "digitalSignature,keyEncipherment";
  TestCert typical = CertFactory::SelfSigned(usage);
  // Same name as its issuer, but signed by the issuer's key.
  TestCert impostor_ca = CertFactory::SelfSigned(kova::testing::CaOptions("localhost", 5));
  TestCert impostor = CertFactory::Issued(CertOptions(), impostor_ca);
  // Confirms the setup: subject and issuer are equal although another key made the signature. A
  // test that compared just the names would take this certificate for self-signed.
  ASSERT_EQ(X509_NAME_cmp(X509_get_subject_name(impostor.cert()), X509_get_issuer_name(impostor.cert())), 0);

  EXPECT_TRUE(X509Certificate::IsSelfSignedCert(CertFactory::SelfSigned().cert()));
  EXPECT_TRUE(X509Certificate::IsSelfSignedCert(typical.cert()));
  EXPECT_TRUE(X509Certificate::IsSelfSignedCert(chain.ca.cert()));
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert(chain.leaf.cert()));
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert(impostor.cert()));

  auto one = X509Certificate::FromPemData(typical.CertPem());
  EXPECT_TRUE(one->IsSelfSignedCert());
  // A list counts as self-signed only if it holds exactly one certificate and that one is
  // self-signed. An empty list and a list of two are both refused.
  EXPECT_TRUE(X509Certificate::IsSelfSignedCert(std::vector<X509Certificate::Ptr>{one}));
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert(std::vector<X509Certificate::Ptr>{}));
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert(std::vector<X509Certificate::Ptr>{one, one}));
}

// ---- time -----------------------------------------------------------------------------------

struct TimeCase {
  const char* text;
  int type;
  // Seconds since 1970 in UTC, negative for earlier dates.
  time_t expected;
  int year;  // calendar year of the fields
};

// UTCTIME has a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx. So "50" is 1950
// and "49" is 2049, and the first second of 2050 needs the four-digit form. The value -1 is a
// valid instant, one second before 1970, and must not be taken for an error.
const TimeCase kTimeCases[] = {
    {"500101000000Z", V_ASN1_UTCTIME, -631152000, 1950},
    {"491231235959Z", V_ASN1_UTCTIME, 2524607999, 2049},
    {"691231235959Z", V_ASN1_UTCTIME, -1, 1969},
    {"700101000000Z", V_ASN1_UTCTIME, 0, 1970},
    {"20500101000000Z", V_ASN1_GENERALIZEDTIME, 2524608000, 2050},
};

TEST(CertTimeTest, Asn1TimesAsInstants) {
  for (const auto& c : kTimeCases) {
    SCOPED_TRACE(c.text);
    ASN1_STRING* t = ASN1_STRING_type_new(c.type);
    // A length of -1 makes OpenSSL measure the text itself up to its terminating zero.
    ASN1_STRING_set(t, c.text, -1);
    EXPECT_EQ(X509Certificate::ConvertANS1ToUTC(t), c.expected);
    struct tm fields = X509Certificate::ConvertANS1ToUTCtm(t);
    EXPECT_EQ(fields.tm_year + 1900, c.year);
    ASN1_STRING_free(t);
  }
  // Empty, too short, with a letter among the digits, and with month 13. All give 0, which is also
  // the result for the real start of 1970, so a caller cannot tell these apart.
  const char* garbage[] = {"", "7001010000", "70a101000000Z", "991399999999Z"};
  for (const char* text : garbage) {
    SCOPED_TRACE(text);
    ASN1_STRING* t = ASN1_STRING_type_new(V_ASN1_UTCTIME);
    ASN1_STRING_set(t, text, -1);
    EXPECT_EQ(X509Certificate::ConvertANS1ToUTC(t), 0);
    ASN1_STRING_free(t);
  }
  EXPECT_EQ(X509Certificate::ConvertANS1ToUTC(nullptr), 0);
}

// The time zone belongs to the whole process, so it is remembered before the test and put back
// afterwards, or removed again if it was not set. Each change needs tzset() to take effect.
class TimeZoneTest : public CertTest {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_value_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  const char* initial_ = getenv("TZ");
  bool saved_ = initial_ != nullptr;
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable. The three members depend on being initialised in this order.
  std::string saved_value_ = initial_ ? initial_ : "";
};

TEST_F(TimeZoneTest, ExpiryMatchesTheOpensslProgramInAnyZone) {
  // The notAfter date lies about half a year away, so a zone with daylight saving has another
  // offset then than now.
  CertOptions o;
  // 182 days are 15724800 seconds.
  o.not_after_offset = 182L * 24 * 3600;
  TestCert c = CertFactory::SelfSigned(o);
  c.WriteCertPem(File("c.pem"));
  std::string end = Chomp(Command("openssl x509 -noout -enddate -in " + File("c.pem")));  // notAfter=Jun 26 ...
  struct tm fields = {};
  ASSERT_NE(strptime(end.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &fields), nullptr) << end;
  // timegm reads the fields as UTC whatever the zone, where mktime would apply the local offset.
  // The expected value is computed once and must hold for all zones below.
  const time_t expected = timegm(&fields);
  X509Certificate::Ptr cert = X509Certificate::FromPemFile(File("c.pem"));
  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Sydney"}) {
    SCOPED_TRACE(zone);
    SetZone(zone);
    EXPECT_EQ(cert->GetCertExpirationTimeStamp(), expected);
  }
}

TEST_F(CertTest, UnparsableNotAfterCountsAsExpired) {
  CertOptions o;
  o.raw_not_after = "99";
  TestCert c = CertFactory::SelfSigned(o);
  // A date that cannot be read gives 0, the start of 1970. That lies in the past, so a comparison
  // with the current time treats the certificate as expired.
  EXPECT_EQ(X509Certificate::GetCertExpirationTimeStamp(c.cert()), 0);
}

}  // namespace
}  // namespace net
}  // namespace kova

/*
 * Checks X509Validator against certificates generated for each test, through both the status it
 * returns and the line it logs. One table drives the main matrix: a row changes default options,
 * the result becomes a self-signed certificate, and that is validated as a raw certificate and
 * then as a one-element chain. The remaining tests cover what a row cannot express: the wording of
 * a warning, chains of other sizes or issuers, status names, certificates without a key, and PEM
 * output. A log capture has to exist before the validator call whose lines it is asked for.
 */
#include "net/x509_validator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/log.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"

namespace kova {
namespace net {
namespace {

using kova::testing::CertFactory;
using kova::testing::CertOptions;
using kova::testing::KeyType;
using kova::testing::LogCapture;
using kova::testing::TestCert;

// One matrix row. The change edits a default CertOptions, so a row states just its difference from
// a certificate that passes; expected holds for both validation calls.
struct Case {
  const char* name;
  std::function<void(CertOptions&)> change;
  ValidationStatus expected;
};

// Some rows mark a boundary: a missing usage extension passes while one without serverAuth fails,
// and a start date one day ahead still passes.
const Case kCases[] = {
    {"RSA-2048 serverAuth", [](CertOptions&) {}, VALID_CERT},
    {"RSA-1024", [](CertOptions& o) { o.key_type = KeyType::kRsa1024; }, ERROR_CERT_LENGTH},
    {"P-256", [](CertOptions& o) { o.key_type = KeyType::kP256; }, VALID_CERT},
    {"P-384", [](CertOptions& o) { o.key_type = KeyType::kP384; }, VALID_CERT},
    {"P-224", [](CertOptions& o) { o.key_type = KeyType::kP224; }, ERROR_CERT_LENGTH},
    {"secp256k1", [](CertOptions& o) { o.key_type = KeyType::kSecp256k1; }, INVALID_EC_CURVE},
    {"Ed25519", [](CertOptions& o) { o.key_type = KeyType::kEd25519; }, INVALID_CERT_ALGO},
    {"CA:TRUE", [](CertOptions& o) { o.basic_constraints = "critical,CA:TRUE"; }, INVALID_BASIC_CONSTRAINTS},
    {"CA:FALSE", [](CertOptions& o) { o.basic_constraints = "CA:FALSE"; }, VALID_CERT},
    {"clientAuth only", [](CertOptions& o) { o.extended_key_usage = "clientAuth"; }, INVALID_EKU},
    {"serverAuth among others", [](CertOptions& o) { o.extended_key_usage = "clientAuth,codeSigning,serverAuth"; },
     VALID_CERT},
    {"Server Gated Crypto (Microsoft)", [](CertOptions& o) { o.extended_key_usage = "1.3.6.1.4.1.311.10.3.3"; },
     INVALID_EKU},
    {"Server Gated Crypto (Netscape)", [](CertOptions& o) { o.extended_key_usage = "2.16.840.1.113730.4.1"; },
     INVALID_EKU},
    {"no EKU", [](CertOptions& o) { o.extended_key_usage.clear(); }, VALID_CERT},
    {"expired", [](CertOptions& o) { o.not_before_offset = -7200; o.not_after_offset = -3600; }, ERROR_CERT_EXPIRED},
    {"expired before all else",
     [](CertOptions& o) {
       // The window from -7200 to -3600 seconds closed an hour ago, while key type, CA flag and
       // usage are bad as well. Expecting ERROR_CERT_EXPIRED pins the date check ahead of the
       // others.
       o.not_before_offset = -7200;
       o.not_after_offset = -3600;
       o.key_type = KeyType::kEd25519;
       o.basic_constraints = "CA:TRUE";
       o.extended_key_usage = "clientAuth";
     },
     ERROR_CERT_EXPIRED},
    {"unparsable notAfter", [](CertOptions& o) { o.raw_not_after = "2099"; }, ERROR_CERT_EXPIRED},
    {"not yet valid", [](CertOptions& o) { o.not_before_offset = 24 * 3600; }, VALID_CERT},
    {"keyUsage digitalSignature,keyEncipherment",
     [](CertOptions& o) { o.key_usage = "digitalSignature,keyEncipherment"; }, VALID_CERT},
};

TEST(X509ValidatorTest, SelfSignedMatrix) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertOptions o;
    c.change(o);
    TestCert cert = CertFactory::SelfSigned(o);
    LogCapture capture;
    // Set to trace for this iteration, so that the level in force cannot hide the line searched
    // for below.
    kova::testing::ScopedLogLevel level(kova::net::library_log_level, kova::log_level::kTrace);
    EXPECT_EQ(X509Validator::ValidateSelfSignedCert(cert.cert()), c.expected);
    auto error = capture.FindTag("errorCode:NET1111");
    if (c.expected == VALID_CERT) {
      // The streamed text is evaluated only if the expectation fails, which is when error holds a
      // line to dereference.
      EXPECT_FALSE(error) << error->text;
    } else {
      // ASSERT leaves the whole test, so a row without its error line also stops the rows after
      // it; going on would dereference an empty result.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text, std::string("X509Validator: ") + X509Validator::GetValidationStatusStr(c.expected));
      EXPECT_EQ(error->level, log_level::kError);
    }
    // The chain form of the same single self-signed certificate agrees.
    auto loaded = X509Certificate::FromPemData(cert.CertPem());
    // Runs after the log has been searched, so the lines of this second call cannot be mistaken
    // for those of the first.
    EXPECT_EQ(X509Validator::ValidateSelfSignedCert(std::vector<X509Certificate::Ptr>{loaded}), c.expected);
  }
}

TEST(X509ValidatorTest, EkuWarningNamesTheUsages) {
  CertOptions o;
  o.extended_key_usage = "clientAuth";
  LogCapture capture;
  EXPECT_EQ(X509Validator::CheckEKU(CertFactory::SelfSigned(o).cert()), INVALID_EKU);
  auto warning = capture.FindText("X509Validator: server was not found");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
  // The line carries OpenSSL's long name for clientAuth and then the same name in lower case, so a
  // change in either part breaks this comparison.
  EXPECT_EQ(warning->text,
            "X509Validator: server was not found in Extended Key Useage: TLS Web Client Authentication lower case: "
            "tls web client authentication");
}

TEST(X509ValidatorTest, ChainForm) {
  auto chain = CertFactory::Chain();
  auto self = X509Certificate::FromPemData(CertFactory::SelfSigned().CertPem());
  auto issued = X509Certificate::FromPemData(chain.leaf.CertPem());
  // Same name as its issuer, signed by the issuer's key.
  TestCert impostor_ca = CertFactory::SelfSigned(kova::testing::CaOptions("localhost", 6));
  // The leaf has the same name as impostor_ca but a different key, so a comparison of names alone
  // would take it for self-signed.
  auto impostor = X509Certificate::FromPemData(CertFactory::Issued(CertOptions(), impostor_ca).CertPem());

  struct ChainCase {
    const char* name;
    std::vector<X509Certificate::Ptr> chain;
    ValidationStatus expected;
  };
  // The row "two" holds a certificate that passes by itself, so its UNEXPECTED_ERROR comes from
  // the count.
  const ChainCase cases[] = {
      {"empty", {}, UNEXPECTED_ERROR},
      {"two", {self, self}, UNEXPECTED_ERROR},
      {"CA-issued", {issued}, NOT_SELF_SIGNED_CERT},
      {"same name, other key", {impostor}, NOT_SELF_SIGNED_CERT},
      {"self-signed", {self}, VALID_CERT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(X509Validator::ValidateSelfSignedCert(c.chain), c.expected);
    if (c.expected != VALID_CERT) {
      auto error = capture.FindTag("errorCode:NET1111");
      ASSERT_TRUE(error);
      EXPECT_EQ(error->text, std::string("X509Validator: ") + X509Validator::GetValidationStatusStr(c.expected));
    }
  }
}

TEST(X509ValidatorTest, StatusTexts) {
  const char* texts[] = {"VALID_CERT",        "ERROR_CERT_EXPIRED", "INVALID_BASIC_CONSTRAINTS",
                         "INVALID_EKU",       "INVALID_CERT_ALGO",  "ERROR_CERT_LENGTH",
                         "INVALID_EC_CURVE",  "NOT_SELF_SIGNED_CERT", "UNEXPECTED_ERROR"};
  // The index is cast to the enum, so texts must follow the enumerators' numeric order, from 0 for
  // VALID_CERT to 8 for UNEXPECTED_ERROR. A status added at the end needs a text here and takes
  // the value 9 tested below.
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(X509Validator::GetValidationStatusStr(ValidationStatus(i)), texts[i]);
  EXPECT_STREQ(X509Validator::GetValidationStatusStr(ValidationStatus(9)), "INVALID_STATUS");
  EXPECT_STREQ(X509Validator::GetValidationStatusStr(ValidationStatus(-1)), "INVALID_STATUS");
}

TEST(X509ValidatorTest, KeyChecksWithoutAKey) {
  // X509_new yields a certificate with no public key set. The test owns it, and EXPECT does not
  // return on failure, so X509_free is still reached.
  X509* bare = X509_new();
  EXPECT_EQ(X509Validator::CheckAllowedAlgoAndCurve(bare), UNEXPECTED_ERROR);
  EXPECT_EQ(X509Validator::CheckAllowedECCurve(bare), UNEXPECTED_ERROR);
  X509_free(bare);
  // An RSA key has no curve to judge, hence UNEXPECTED_ERROR and not INVALID_EC_CURVE. The
  // temporary certificate lives until the end of the full expression, so its raw pointer stays
  // valid during the call.
  EXPECT_EQ(X509Validator::CheckAllowedECCurve(CertFactory::SelfSigned().cert()), UNEXPECTED_ERROR);  // RSA
}

TEST(X509ValidatorTest, ChainAsPem) {
  auto chain = CertFactory::Chain();
  auto a = X509Certificate::FromPemData(chain.leaf.CertPem());
  auto b = X509Certificate::FromPemData(chain.ca.CertPem());
  auto text = X509Validator::GetCertStrFromX509Stack({a, b});
  ASSERT_TRUE(text);
  // The PEM blocks follow the input order with nothing between them.
  EXPECT_EQ(*text, chain.leaf.CertPem() + chain.ca.CertPem());
  EXPECT_FALSE(X509Validator::GetCertStrFromX509Stack({}));
}

}  // namespace
}  // namespace net
}  // namespace kova

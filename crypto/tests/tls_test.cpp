/*
 * Runs the TLS setters against real OpenSSL contexts and checks both what the context ends up
 * holding and how failures are reported. Success must leave the caller's error code and the log
 * untouched. Failure must fill the code, log a CRYPTO20 line and, in the throwing form, carry the
 * same text in the exception. Each LogCapture is created before the calls whose output it
 * inspects.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "crypto/log.h"
#include "crypto/openssl_error.h"
#include "crypto/tls.h"
#include "testing/log_capture.h"

namespace kova {
namespace crypto {
namespace tls {
namespace {

using kova::testing::LogCapture;

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

CtxPtr NewCtx() { return CtxPtr(SSL_CTX_new(TLS_method())); }

// Joins the names with colons in the context's own order, the syntax of the policy constants, so
// the result compares directly with them.
std::string CipherNames(SSL_CTX* ctx) {
  std::string names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names += std::string(names.empty() ? "" : ":") + SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
  }
  return names;
}

TEST(TlsPolicyTest, ConstantsAreThePolicy) {
  EXPECT_STREQ(APPROVED_TLS12_CIPHER_SUITES, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_STREQ(APPROVED_TLS13_CIPHER_SUITES, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_STREQ(APPROVED_TLS_CURVES, "P-521:P-384:P-256");
  EXPECT_EQ(SAFE_TLS_OPTIONS, 0x3E434000L);
}

TEST(TlsPolicyTest, ApprovedSettingsApplyAndLeaveAPresetCodeAlone) {
  LogCapture capture;
  CtxPtr ctx = NewCtx();
  ASSERT_TRUE(ctx);
  // Starting from a code that is already set tells "left alone" apart from "cleared on success"; a
  // default code would look the same in both cases.
  const auto preset = boost::system::errc::make_error_code(boost::system::errc::io_error);
  boost::system::error_code ec = preset;
  set_tls13_cipher_list(ctx.get(), APPROVED_TLS13_CIPHER_SUITES, ec);
  set_tls12_cipher_list(ctx.get(), APPROVED_TLS12_CIPHER_SUITES, ec);
  set_curves_list(ctx.get(), APPROVED_TLS_CURVES, ec);
  set_mode(ctx.get(), 0x10, ec);
  EXPECT_EQ(ec, preset);
  EXPECT_EQ(capture.Count(), 0u);
  // The context holds the TLS 1.3 suites followed by the approved TLS 1.2 ciphers, in order.
  EXPECT_EQ(CipherNames(ctx.get()),
            std::string(APPROVED_TLS13_CIPHER_SUITES) + ":" + APPROVED_TLS12_CIPHER_SUITES);
  EXPECT_EQ(SSL_CTX_get_mode(ctx.get()) & 0x10, 0x10);

  EXPECT_NO_THROW(set_tls12_cipher_list(ctx.get(), APPROVED_TLS12_CIPHER_SUITES));
  EXPECT_NO_THROW(set_tls13_cipher_list(ctx.get(), APPROVED_TLS13_CIPHER_SUITES));
  EXPECT_NO_THROW(set_curve_list(ctx.get(), APPROVED_TLS_CURVES));
  EXPECT_NO_THROW(set_mode(ctx.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE));
}

// One bad value applied through both forms of a setter. The lambdas in the table capture nothing,
// which lets them convert to these plain function pointers.
struct BadSetting {
  const char* name;
  void (*apply)(SSL_CTX*, boost::system::error_code&);
  void (*apply_throwing)(SSL_CTX*);
  const char* line;  // the CRYPTO20 line up to the code
};

// Only the tls12 row spells out the code and message; the other two stop at "x", so they accept
// whatever code OpenSSL gives.
const BadSetting kBadSettings[] = {
    {"tls12", [](SSL_CTX* c, boost::system::error_code& ec) { set_tls12_cipher_list(c, "FOO", ec); },
     [](SSL_CTX* c) { set_tls12_cipher_list(c, "FOO"); },
     "SSL_CTX: Failed to set cipher list to 'FOO': xa0000b9-error:0A0000B9:SSL routines::no cipher match"},
    {"tls13", [](SSL_CTX* c, boost::system::error_code& ec) { set_tls13_cipher_list(c, "FOO", ec); },
     [](SSL_CTX* c) { set_tls13_cipher_list(c, "FOO"); }, "SSL_CTX: Failed to set cipher list to 'FOO': x"},
    {"curves", [](SSL_CTX* c, boost::system::error_code& ec) { set_curves_list(c, "P-999", ec); },
     [](SSL_CTX* c) { set_curve_list(c, "P-999"); }, "SSL_CTX: Failed to set curve list to 'P-999': x"},
};

TEST(TlsPolicyTest, FailingSettersLogReportAndThrow) {
  for (const auto& bad : kBadSettings) {
    SCOPED_TRACE(bad.name);
    CtxPtr ctx = NewCtx();
    LogCapture capture;
    // An unrelated error left on the queue must not be the one reported.
    ERR_raise(ERR_LIB_SYS, 5);
    boost::system::error_code ec;
    bad.apply(ctx.get(), ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(&ec.category(), openssl::error::category);
    // The ERR_LIB_SYS error raised above would show up here if the setter had not emptied the
    // queue before its call.
    EXPECT_NE(ERR_GET_LIB(static_cast<unsigned long>(ec.value())), ERR_LIB_SYS);
    auto line = capture.FindTag("errorCode:CRYPTO20");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kError);
    EXPECT_EQ(line->component, "kova-crypto");
    // rfind from position 0 can match only at the start, so this is a prefix test that ignores the
    // rest of the line.
    EXPECT_EQ(line->text.rfind(bad.line, 0), 0u) << line->text;
    try {
      bad.apply_throwing(ctx.get());
      ADD_FAILURE() << "no exception";
    } catch (const exception& e) {
      EXPECT_EQ(std::string(e.what()), error_text(ec));
    }
  }
}

TEST(TlsPolicyTest, ThrowingTls12SetterText) {
  CtxPtr ctx = NewCtx();
  try {
    set_tls12_cipher_list(ctx.get(), "FOO");
    FAIL() << "no exception";
  } catch (const exception& e) {
    // 167772345 is 0x0A0000B9 in decimal: the exception text gives the code in decimal where the
    // log line uses hex.
    EXPECT_STREQ(e.what(), "kova.net.openssl: 167772345-error:0A0000B9:SSL routines::no cipher match");
  }
}

TEST(TlsPolicyTest, ModeFailsWhenABitIsMissingAndOpenSslSaysNothing) {
  // OpenSSL keeps the mode in 32 bits: a higher bit is dropped without any queued error.
  CtxPtr ctx = NewCtx();
  const long unknown = 1L << 40;
  // Tries the bit directly first: if OpenSSL kept it, set_mode would succeed and there would be no
  // failure to test.
  SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, unknown, nullptr);
  if ((SSL_CTX_get_mode(ctx.get()) & unknown) != 0) GTEST_SKIP() << "this OpenSSL keeps unknown mode bits";
  LogCapture capture;
  boost::system::error_code ec;
  set_mode(ctx.get(), unknown | SSL_MODE_AUTO_RETRY, ec);
  EXPECT_EQ(ec, boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  auto line = capture.FindTag("errorCode:CRYPTO20");
  ASSERT_TRUE(line);
  // SSL_MODE_AUTO_RETRY is 4, which gives the final digit of the mask. That bit sticks, but the
  // missing high bit alone is enough to fail. The code x16 is hex for 22, EINVAL on Linux.
  EXPECT_EQ(line->text.rfind("SSL_CTX: Failed to set mode to x10000000004: x16-Invalid argument", 0), 0u) << line->text;
  EXPECT_THROW(set_mode(ctx.get(), unknown), exception);
}

}  // namespace
}  // namespace tls
}  // namespace crypto
}  // namespace kova

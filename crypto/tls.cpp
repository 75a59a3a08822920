/*
 * Holds the TLS policy values and applies settings to OpenSSL contexts. Each error-code setter
 * empties the thread's error queue, makes one OpenSSL call and, if that fails, takes the code
 * through Fail and logs it. The throwing overloads run the error-code form on a fresh code and
 * hand the result to throw_on_error.
 */
#include "crypto/tls.h"

#include <openssl/err.h>

#include "crypto/log.h"
#include "crypto/openssl_error.h"

namespace kova {
namespace crypto {
namespace tls {

const char* const APPROVED_TLS12_CIPHER_SUITES = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";
const char* const APPROVED_TLS13_CIPHER_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
const char* const APPROVED_TLS_CURVES = "P-521:P-384:P-256";
const long SAFE_TLS_OPTIONS = 0x3E434000;

// Stops the build if the OpenSSL headers assign other bits. The literal is repeated from
// SAFE_TLS_OPTIONS, so a change to the mask must be made in both places.
static_assert(0x3E434000 == (SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                             SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_SSLv3 |
                             SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3),
              "the option mask must match OpenSSL's option bits");

namespace {

// Records the failure of the call just made and returns the code for the log line.
const boost::system::error_code& Fail(boost::system::error_code& ec) {
  ec = openssl::error::last_error();
  return ec;
}

void LogListFailure(const char* what, const char* list, const boost::system::error_code& ec) {
  KOVA_CRYPTO_LOG(log_level::kError)
      .tag("errorCode:CRYPTO20")
      .put("SSL_CTX: Failed to set %s to '%s': x%x-%s", what, list ? list : "(null)", static_cast<unsigned>(ec.value()),
           ec.message().c_str());
}

}  // namespace

void set_tls12_cipher_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec) {
  // Without this, an older error still queued on this thread could be reported as the cause of a
  // failure here.
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(ctx, list) != 1) LogListFailure("cipher list", list, Fail(ec));
}

void set_tls13_cipher_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec) {
  ERR_clear_error();
  if (SSL_CTX_set_ciphersuites(ctx, list) != 1) LogListFailure("cipher list", list, Fail(ec));
}

void set_curves_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec) {
  ERR_clear_error();
  // The control call takes a void pointer, hence the cast; OpenSSL only parses the string.
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(list)) != 1) {
    LogListFailure("curve list", list, Fail(ec));
  }
}

void set_mode(SSL_CTX* ctx, long mode, boost::system::error_code& ec) {
  ERR_clear_error();
  // SSL_CTRL_MODE adds bits to those already set and returns the whole new mask, so only the
  // requested bits are compared. With 0x4 already set, asking for 0x10 returns 0x14, and 0x14 &
  // 0x10 is 0x10: success.
  long result = SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode, nullptr);
  if ((result & mode) != mode) {
    Fail(ec);
    KOVA_CRYPTO_LOG(log_level::kError)
        .tag("errorCode:CRYPTO20")
        .put("SSL_CTX: Failed to set mode to x%lx: x%x-%s", static_cast<unsigned long>(mode),
             static_cast<unsigned>(ec.value()), ec.message().c_str());
  }
}

void set_tls12_cipher_list(SSL_CTX* ctx, const char* list) {
  // Must start out empty, since the error-code form leaves it untouched on success.
  boost::system::error_code ec;
  set_tls12_cipher_list(ctx, list, ec);
  throw_on_error(ec);
}

void set_tls13_cipher_list(SSL_CTX* ctx, const char* list) {
  boost::system::error_code ec;
  set_tls13_cipher_list(ctx, list, ec);
  throw_on_error(ec);
}

void set_curve_list(SSL_CTX* ctx, const char* list) {
  boost::system::error_code ec;
  set_curves_list(ctx, list, ec);
  throw_on_error(ec);
}

void set_mode(SSL_CTX* ctx, long mode) {
  boost::system::error_code ec;
  set_mode(ctx, mode, ec);
  throw_on_error(ec);
}

}  // namespace tls
}  // namespace crypto
}  // namespace kova

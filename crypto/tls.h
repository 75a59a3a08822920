// The system's TLS policy (cipher suites, groups and option mask that every TLS context uses)
// and the setters that apply settings to an OpenSSL context with error reporting.
// Error-code forms write `ec` only on failure (and log an "errorCode:CRYPTO20" line); the
// throwing forms throw kova::crypto::exception instead.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

namespace kova {
namespace crypto {
namespace tls {

// In order of preference, in OpenSSL's colon-separated syntax.
extern const char* const APPROVED_TLS12_CIPHER_SUITES;
extern const char* const APPROVED_TLS13_CIPHER_SUITES;
extern const char* const APPROVED_TLS_CURVES;
// No tickets, no renegotiation resumption, no compression, server cipher preference and every
// protocol version off (TLS 1.2 and 1.3 included): a user clears 0x28000000 again and pins the
// version range to TLS 1.2 through 1.3.
extern const long SAFE_TLS_OPTIONS;

void set_tls12_cipher_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec);
void set_tls12_cipher_list(SSL_CTX* ctx, const char* list);
void set_tls13_cipher_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec);
void set_tls13_cipher_list(SSL_CTX* ctx, const char* list);
void set_curves_list(SSL_CTX* ctx, const char* list, boost::system::error_code& ec);
void set_curve_list(SSL_CTX* ctx, const char* list);  // throwing form of set_curves_list
// Fails when the context's resulting mode lacks any bit of `mode`.
void set_mode(SSL_CTX* ctx, long mode, boost::system::error_code& ec);
void set_mode(SSL_CTX* ctx, long mode);

}  // namespace tls
}  // namespace crypto
}  // namespace kova

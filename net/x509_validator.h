// Checks of a self-signed certificate against the networking library's policy: not expired,
// not a CA, good for server authentication, an RSA key of at least 2048 bits or an EC key of
// more than 255 bits on any curve but secp256k1. Every outcome is a ValidationStatus; nothing
// throws. Exported for daemons.
#pragma once

#include <openssl/x509.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>

#include <string>
#include <vector>

#include "net/x509_certificate.h"

namespace kova {
namespace net {

enum ValidationStatus {
  VALID_CERT = 0,
  ERROR_CERT_EXPIRED = 1,
  INVALID_BASIC_CONSTRAINTS = 2,
  INVALID_EKU = 3,
  INVALID_CERT_ALGO = 4,
  ERROR_CERT_LENGTH = 5,
  INVALID_EC_CURVE = 6,
  NOT_SELF_SIGNED_CERT = 7,
  UNEXPECTED_ERROR = 8,
};

class X509Validator {
 public:
  X509Validator() = delete;

  // The status's name; "INVALID_STATUS" for any other value.
  static const char* GetValidationStatusStr(ValidationStatus status);

  static ValidationStatus CheckBasicConstraintsCA(X509* cert);   // 0 or 2
  static ValidationStatus CheckEKU(X509* cert);                  // 0 or 3; no extension passes
  static ValidationStatus CheckAllowedECCurve(X509* cert);       // 0, 6 or 8
  static ValidationStatus CheckAllowedAlgoAndCurve(X509* cert);  // 0, 4, 5, 6 or 8
  // Expiry, then basic constraints, EKU, key; the first failure (logged at error level) or 0.
  static ValidationStatus ValidateSelfSignedCert(X509* cert);
  // 8 unless exactly one certificate, 7 unless it is self-signed, else the check above.
  static ValidationStatus ValidateSelfSignedCert(std::vector<boost::intrusive_ptr<X509Certificate>> chain);
  // The chain's PEM blocks joined; nothing for an empty chain or when a conversion fails.
  static boost::optional<std::string> GetCertStrFromX509Stack(std::vector<boost::intrusive_ptr<X509Certificate>> chain);
};

}  // namespace net
}  // namespace kova

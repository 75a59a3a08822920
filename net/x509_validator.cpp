/*
 * Runs a certificate through a chain of policy checks and condenses the result into one status.
 * The chain overload of ValidateSelfSignedCert settles the shape of the chain and the
 * self-signature, then hands the raw pointer to the overload that checks the certificate itself.
 * The individual checks log their findings at debug or warning level, and Reject writes the error
 * line for a failed validation. No state is kept between calls. Joining a chain into PEM text is
 * independent of validation.
 */
#include "net/x509_validator.h"

#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "net/log.h"

namespace kova {
namespace net {
namespace {

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether the extended key usage lists serverAuth by its OID. A match on the word "server" in
// the usages' names would also admit the two "Server Gated Crypto" usages.
bool HasServerAuth(X509* cert) {
  // The decoded list is a new allocation owned here. CheckEKU calls this only once GetEKU has
  // found the extension, so a null result there leads to INVALID_EKU.
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (!usages) return false;
  bool found = false;
  // A match ends the loop through its condition rather than a return, so the list is still freed
  // below.
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, i);
    found = usage && OBJ_obj2nid(usage) == NID_server_auth;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

ValidationStatus Reject(ValidationStatus status) {
  KOVA_NET_LOG(log_level::kError)
      .tag("errorCode:NET1111")
      .put("X509Validator: %s", X509Validator::GetValidationStatusStr(status));
  return status;
}

}  // namespace

const char* X509Validator::GetValidationStatusStr(ValidationStatus status) {
  switch (status) {
    case VALID_CERT: return "VALID_CERT";
    case ERROR_CERT_EXPIRED: return "ERROR_CERT_EXPIRED";
    case INVALID_BASIC_CONSTRAINTS: return "INVALID_BASIC_CONSTRAINTS";
    case INVALID_EKU: return "INVALID_EKU";
    case INVALID_CERT_ALGO: return "INVALID_CERT_ALGO";
    case ERROR_CERT_LENGTH: return "ERROR_CERT_LENGTH";
    case INVALID_EC_CURVE: return "INVALID_EC_CURVE";
    case NOT_SELF_SIGNED_CERT: return "NOT_SELF_SIGNED_CERT";
    case UNEXPECTED_ERROR: return "UNEXPECTED_ERROR";
  }
  return "INVALID_STATUS";
}

ValidationStatus X509Validator::CheckBasicConstraintsCA(X509* cert) {
  // The test is inverted: being a CA is the failure, and a certificate without the extension
  // passes.
  ValidationStatus status = X509Certificate::GetBasicConstraintsCa(cert) ? INVALID_BASIC_CONSTRAINTS : VALID_CERT;
  KOVA_NET_LOG(log_level::kDebug).put("X509Validator: CA BasicConstraints %s", GetValidationStatusStr(status));
  return status;
}

ValidationStatus X509Validator::CheckEKU(X509* cert) {
  std::string eku;
  ValidationStatus status = VALID_CERT;
  // The names gathered in eku serve only the log; the decision rests on the OID.
  if (X509Certificate::GetEKU(cert, eku) && !HasServerAuth(cert)) {
    status = INVALID_EKU;
    KOVA_NET_LOG(log_level::kWarning)
        .put("X509Validator: server was not found in Extended Key Useage: %s lower case: %s", eku.c_str(),
             Lower(eku).c_str());
  }
  KOVA_NET_LOG(log_level::kDebug).put("X509Validator: CheckEKU %s", GetValidationStatusStr(status));
  return status;
}

ValidationStatus X509Validator::CheckAllowedECCurve(X509* cert) {
  std::string curve;
  // Stays in place when the key has no group name to report.
  ValidationStatus status = UNEXPECTED_ERROR;
  if (X509Certificate::GetECCurve(cert, curve)) {
    std::string lower = Lower(curve);
    KOVA_NET_LOG(log_level::kDebug).put("X509Validator: EC Curve Name: %s lower case: %s", curve.c_str(), lower.c_str());
    // This is a deny list of one, so prime256v1, for example, passes.
    status = lower == "secp256k1" ? INVALID_EC_CURVE : VALID_CERT;
  }
  KOVA_NET_LOG(log_level::kDebug).put("X509Validator: CheckAllowedECCurve %s", GetValidationStatusStr(status));
  return status;
}

ValidationStatus X509Validator::CheckAllowedAlgoAndCurve(X509* cert) {
  int key_id = -1;
  int key_len = -1;
  ValidationStatus status = UNEXPECTED_ERROR;
  if (X509Certificate::GetCertKeyIDAndLength(cert, key_id, key_len)) {
    KOVA_NET_LOG(log_level::kDebug).put("X509Validator: Key ID %d Key Length: %d", key_id, key_len);
    if (key_id == EVP_PKEY_RSA) {
      status = key_len < 2048 ? ERROR_CERT_LENGTH : VALID_CERT;
    } else if (key_id == EVP_PKEY_EC) {
      // Size is tested first, so a 224-bit key reports ERROR_CERT_LENGTH whatever its curve.
      // secp256k1 has 256 bits and gets past this test, which leaves the curve check to refuse it.
      status = key_len > 255 ? CheckAllowedECCurve(cert) : ERROR_CERT_LENGTH;
    } else {
      status = INVALID_CERT_ALGO;
    }
  }
  KOVA_NET_LOG(log_level::kDebug).put("X509Validator: CheckAllowedAlgoAndCurve %s", GetValidationStatusStr(status));
  return status;
}

ValidationStatus X509Validator::ValidateSelfSignedCert(X509* cert) {
  // The comparison includes equality, so the certificate is already expired in the second notAfter
  // names. An unreadable notAfter arrives as 0 and is rejected here too.
  if (::time(nullptr) >= X509Certificate::GetCertExpirationTimeStamp(cert)) return Reject(ERROR_CERT_EXPIRED);
  ValidationStatus status = CheckBasicConstraintsCA(cert);
  if (status == VALID_CERT) status = CheckEKU(cert);
  if (status == VALID_CERT) status = CheckAllowedAlgoAndCurve(cert);
  return status == VALID_CERT ? status : Reject(status);
}

ValidationStatus X509Validator::ValidateSelfSignedCert(std::vector<boost::intrusive_ptr<X509Certificate>> chain) {
  // Must come first: the last line dereferences chain.front(), which needs a non-empty chain and a
  // non-null entry.
  if (chain.size() != 1 || !chain.front()) return Reject(UNEXPECTED_ERROR);
  if (!X509Certificate::IsSelfSignedCert(chain)) return Reject(NOT_SELF_SIGNED_CERT);
  // Not wrapped in Reject, since this overload has already logged its own failure.
  return ValidateSelfSignedCert(chain.front()->get());
}

boost::optional<std::string> X509Validator::GetCertStrFromX509Stack(
    std::vector<boost::intrusive_ptr<X509Certificate>> chain) {
  if (chain.empty()) return boost::none;
  std::string text;
  for (const auto& cert : chain) {
    // One bad entry discards the text collected so far, so callers never get a partial chain.
    if (!cert) return boost::none;
    boost::system::error_code ec;
    std::string pem = cert->ToPemData(ec);
    if (ec || pem.empty()) return boost::none;
    text += pem;
  }
  // Texts that went through syslog carry line feeds as the octal escape "#012".
  const std::string escape = "#012";
  // Each replacement shrinks four characters to one, and the search resumes just after the new
  // line feed: "a#012b" matches at 1, becomes a, line feed, b, and continues from 2.
  for (size_t pos = text.find(escape); pos != std::string::npos; pos = text.find(escape, pos + 1)) {
    text.replace(pos, escape.size(), "\n");
  }
  return text;
}

}  // namespace net
}  // namespace kova

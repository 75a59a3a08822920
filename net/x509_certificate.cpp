/*
 * Loads certificates and private keys from PEM, and turns certificates into digests, text, PEM and
 * single properties such as key size, curve or expiry. Loading runs in two steps: OpenFile or
 * OpenData makes a BIO, then ReadCertificate, ReadChain or ReadKey parses it. OpenSSL keeps its
 * errors in a queue per thread, so the loaders empty it before they start, and a failure is taken
 * out of it by TakeError. Most operations come as a pair: one form reports through an error_code,
 * which it writes only on failure, and the other calls it with a fresh code and throws.
 */
#include "net/x509_certificate.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <exception>

#include <boost/system/errc.hpp>

#include "common/string_format.h"
#include "crypto/openssl_error.h"
#include "net/log.h"

namespace kova {
namespace net {
namespace {

using kova::crypto::openssl::error::last_error;

// The first error of the OpenSSL call that has just failed; the rest of the thread's queue is
// dropped with it, so that no later call of this thread reports this failure's leftovers.
boost::system::error_code TakeError() {
  // Read before the clear, which would otherwise discard the very error to be reported.
  boost::system::error_code ec = last_error();
  ERR_clear_error();
  return ec;
}

// Sets `ec` to the failure of the OpenSSL call just made and logs `format` (which ends in
// "x%x-%s") with `who` in front of it.
void Fail(boost::system::error_code& ec, const char* tag, const char* who, const char* what) {
  // Set first, because the log line below prints its value and message.
  ec = TakeError();
  KOVA_NET_LOG(log_level::kError)
      .tag(tag)
      .put("%s: %s: x%x-%s", who, what, static_cast<unsigned>(ec.value()), ec.message().c_str());
}

// PEM pass-phrase callback that refuses: an encrypted object fails to load instead of prompting
// on the controlling terminal, which would block a daemon.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Opens the BIO of a loader: a file BIO over `path` or a read-only memory BIO over `pem`.
// The result is owned by the caller; null on failure.
BIO* OpenFile(const char* who, const std::string& path, boost::system::error_code& ec) {
  // Held by a smart pointer so that the early returns free it; release() at the end hands it to
  // the caller.
  openssl_ptr<BIO> bio(BIO_new(BIO_s_file()));
  if (!bio) {
    Fail(ec, "errorCode:NET1132", who, "BIO - failed to create new file object");
    return nullptr;
  }
  if (BIO_read_filename(bio.get(), path.c_str()) != 1) {
    Fail(ec, "errorCode:NET1132", who, "BIO - failed to read from file");
    return nullptr;
  }
  return bio.release();
}

BIO* OpenData(const char* who, const std::string& pem, boost::system::error_code& ec) {
  // The BIO length is an int, so a larger string is refused before the cast could turn its size
  // negative. The memory BIO refers to the bytes of pem without copying them, so pem must outlive
  // the BIO; the loaders keep both for the whole parse.
  BIO* bio = pem.size() <= static_cast<size_t>(INT_MAX) ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))
                                                         : nullptr;
  if (!bio) Fail(ec, "errorCode:NET1132", who, "BIO - failed to create new memory object");
  return bio;
}

const char kCert[] = "X509Certificate";
const char kKey[] = "RSAPrivateKey";

// Parses the next certificate block from the BIO's current position, which is what lets ReadChain
// carry on after it. The new object takes over x, which is not freed here.
X509Certificate::Ptr ReadCertificate(BIO* bio, boost::system::error_code& ec) {
  X509* x = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
  if (!x) {
    Fail(ec, "errorCode:NET1109", kCert, "PEM - failed to read X509");
    return nullptr;
  }
  return X509Certificate::Ptr(new X509Certificate(x));
}

// Only the first certificate is required: if it fails, ec is set and the chain is empty. After
// that a failed read just ends the loop. With two good blocks and a damaged third, the caller gets
// two certificates and an untouched ec, so a shortened chain shows only in the debug log.
std::vector<X509Certificate::Ptr> ReadChain(BIO* bio, boost::system::error_code& ec) {
  std::vector<X509Certificate::Ptr> chain;
  X509Certificate::Ptr first = ReadCertificate(bio, ec);
  if (!first) return chain;
  chain.push_back(first);
  try {
    for (;;) {
      X509* x = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
      if (!x) {
        // The end of the input (or a damaged block) ends the chain; not an error of the call.
        boost::system::error_code end = TakeError();
        KOVA_NET_LOG(log_level::kDebug)
            .put("X509Certificate: PEM - failed to read X509 chain: x%x-%s", static_cast<unsigned>(end.value()),
                 end.message().c_str());
        break;
      }
      X509Certificate::Ptr cert(new X509Certificate(x));
      chain.push_back(cert);
    }
  } catch (const std::exception& e) {
    // An exception while adding a certificate ends the chain as well; those already collected are
    // still returned.
    KOVA_NET_LOG(log_level::kDebug).put("X509Certificate::FromPemData: failed to read x509 chain: %s", e.what());
  }
  return chain;
}

// PEM_read_bio_PrivateKey accepts any key type OpenSSL can decode, and the type is not checked
// here, so an RSAPrivateKey may hold an EC key, for instance.
RSAPrivateKey::Ptr ReadKey(BIO* bio, boost::system::error_code& ec) {
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  if (!key) {
    Fail(ec, "errorCode:NET1109", kKey, "PEM - failed to read private key");
    return nullptr;
  }
  return RSAPrivateKey::Ptr(new RSAPrivateKey(key));
}

// Shared end of the throwing key loaders. A set code is thrown first; the second check covers a
// null key that came with no code, so the result is never null.
RSAPrivateKey::Ptr ThrowIfNoKey(RSAPrivateKey::Ptr key, const boost::system::error_code& ec) {
  throw_error(ec);
  if (!key) throw exception("Failed to create RSAPrivateKey");
  return key;
}

// Writes the certificate into a new memory BIO (owned by the caller) with `write`; on failure
// logs `what` and returns null.
BIO* WriteToMemory(X509* cert, int (*write)(BIO*, X509*), const char* what, boost::system::error_code& ec) {
  // Leftovers of earlier calls would otherwise be taken for the cause of a failure below.
  ERR_clear_error();
  openssl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    Fail(ec, "errorCode:NET1132", kCert, "BIO - failed to create new memory object");
    return nullptr;
  }
  // The writer is a parameter so that the text dump and the PEM output share the BIO handling; it
  // must return 1 on success.
  if (write(bio.get(), cert) != 1) {
    Fail(ec, "errorCode:NET1111", kCert, what);
    return nullptr;
  }
  return bio.release();
}

// Adapts X509_print_ex to the writer signature of WriteToMemory. The name flag separates the parts
// of a name with "; " and " + ", and the final 0 leaves no section of the certificate out.
int PrintCertificate(BIO* bio, X509* cert) { return X509_print_ex(bio, cert, XN_FLAG_SEP_SPLUS_SPC, 0); }
int WritePem(BIO* bio, X509* cert) { return PEM_write_bio_X509(bio, cert); }

// Whether `time` parses (validated digits and ranges), with its UTC fields in `out`.
bool TimeToTm(const ASN1_STRING* time, struct tm& out) {
  // Cleared before any check, so that after a failure the caller sees zero fields with tm_isdst -1
  // and not stale values.
  out = {};
  out.tm_isdst = -1;
  if (!time) return false;  // ASN1_TIME_to_tm would read the current time instead
  if (time->type == V_ASN1_UTCTIME) {
    KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: ASN1_TIME type V_ASN1_UTCTIME");
  } else if (time->type == V_ASN1_GENERALIZEDTIME) {
    KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: ASN1_TIME type V_ASN1_GENERALIZEDTIME");
  }
  // Parsed into a separate struct, so a failed conversion cannot leave out half filled.
  struct tm parsed = {};
  if (ASN1_TIME_to_tm(time, &parsed) != 1) {
    ERR_clear_error();
    return false;
  }
  out = parsed;
  // struct tm counts years from 1900 and months from 0: January 2030 is stored as tm_year 130 and
  // tm_mon 0, and logged as 2030-1.
  KOVA_NET_LOG(log_level::kDebug)
      .put("X509Certificate: UTC date: %d-%d-%d : %d:%d:%d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
           out.tm_hour, out.tm_min, out.tm_sec);
  return true;
}

}  // namespace

// ---- X509Certificate -----------------------------------------------------------------------

X509Certificate::X509Certificate(kova::not_null<X509*> cert) : cert_(cert) {}

X509Certificate::~X509Certificate() = default;

// Returns the first certificate of the file and ignores what follows it; FromPemFileNew reads the
// whole chain. A caller that reuses ec must reset it, since success does not clear it.
X509Certificate::Ptr X509Certificate::FromPemFile(const std::string& path, boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenFile(kCert, path, ec));
  return !bio ? nullptr : ReadCertificate(bio.get(), ec);
}

X509Certificate::Ptr X509Certificate::FromPemData(const std::string& pem, boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenData(kCert, pem, ec));
  return !bio ? nullptr : ReadCertificate(bio.get(), ec);
}

std::vector<X509Certificate::Ptr> X509Certificate::FromPemFileNew(const std::string& path,
                                                                  boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenFile(kCert, path, ec));
  return !bio ? std::vector<Ptr>() : ReadChain(bio.get(), ec);
}

std::vector<X509Certificate::Ptr> X509Certificate::FromPemDataNew(const std::string& pem,
                                                                  boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenData(kCert, pem, ec));
  return !bio ? std::vector<Ptr>() : ReadChain(bio.get(), ec);
}

// The local code starts out as success, so throw_error acts only on a failure of this load.
X509Certificate::Ptr X509Certificate::FromPemFile(const std::string& path) {
  boost::system::error_code ec;
  Ptr cert = FromPemFile(path, ec);
  throw_error(ec);
  return cert;
}

X509Certificate::Ptr X509Certificate::FromPemData(const std::string& pem) {
  boost::system::error_code ec;
  Ptr cert = FromPemData(pem, ec);
  throw_error(ec);
  return cert;
}

// Throws when the file or its first certificate cannot be read. A later damaged block only
// shortens the returned chain, as described at ReadChain.
std::vector<X509Certificate::Ptr> X509Certificate::FromPemFileNew(const std::string& path) {
  boost::system::error_code ec;
  std::vector<Ptr> chain = FromPemFileNew(path, ec);
  throw_error(ec);
  return chain;
}

std::vector<X509Certificate::Ptr> X509Certificate::FromPemDataNew(const std::string& pem) {
  boost::system::error_code ec;
  std::vector<Ptr> chain = FromPemDataNew(pem, ec);
  throw_error(ec);
  return chain;
}

// Copies each certificate, so the stack and its entries stay the caller's. A null stack gives an
// empty vector, while a null entry throws with its position.
std::vector<X509Certificate::Ptr> X509Certificate::FromX509StackToVector(STACK_OF(X509) * stack) {
  std::vector<Ptr> certs;
  if (!stack) return certs;
  int n = sk_X509_num(stack);
  // A negative count must not reach reserve: -1 cast to size_t would ask for the largest possible
  // size. The loop below simply does not run for it.
  certs.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    X509* entry = sk_X509_value(stack, i);
    if (!entry) {
      const boost::system::error_code invalid =
          boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
      throw exception(kova::string_format("X509Certificate: no certificate at stack position %d: %s: %i-%s", i,
                                          invalid.category().name(), invalid.value(), invalid.message().c_str()));
    }
    ERR_clear_error();
    X509* copy = X509_dup(entry);
    if (!copy) {
      // The failure is reported as bad_alloc without an OpenSSL code, so the queue is emptied here
      // and nothing is left for a later call.
      ERR_clear_error();
      throw std::bad_alloc();
    }
    certs.push_back(Ptr(new X509Certificate(copy)));
  }
  return certs;
}

// Hashes the DER encoding of the certificate, so the same certificate gives the same digest
// whether it came from a file or a string. The digest is returned on failure too, so check ec
// before using it.
X509Certificate::Digest X509Certificate::SHA256Digest(kova::not_null<X509*> cert, boost::system::error_code& ec) {
  Digest digest{};
  ERR_clear_error();
  unsigned int len = 0;
  // The length written must fill the array exactly; a shorter hash would leave trailing zeros that
  // look like part of the digest.
  if (X509_digest(cert, EVP_sha256(), digest.data(), &len) != 1 || len != digest.size()) {
    Fail(ec, "errorCode:NET1111", kCert, "Failed to calculate SHA256 digest");
  }
  return digest;
}

X509Certificate::Digest X509Certificate::SHA256Digest(kova::not_null<X509*> cert) {
  boost::system::error_code ec;
  Digest digest = SHA256Digest(cert, ec);
  throw_error(ec);
  return digest;
}

X509Certificate::Digest X509Certificate::SHA256Digest(boost::system::error_code& ec) const {
  return SHA256Digest(get(), ec);
}

X509Certificate::Digest X509Certificate::SHA256Digest() const { return SHA256Digest(get()); }

std::string X509Certificate::to_string(kova::not_null<X509*> cert, boost::system::error_code& ec) {
  openssl_ptr<BIO> bio(WriteToMemory(cert, PrintCertificate, "X509 - failed to print", ec));
  if (!bio) return std::string();
  // A dump is for log lines: it is read back into a fixed buffer and cut at 16383 characters.
  char buffer[16384];
  size_t used = 0;
  // BIO_gets stores at most one line and needs a byte for the terminator, so the loop stops when a
  // single byte is left. With 16380 characters used, the call is offered 4 bytes and stores up to
  // 3; used is then 16383 and the loop ends.
  while (sizeof buffer - used > 1) {
    int n = BIO_gets(bio.get(), buffer + used, static_cast<int>(sizeof buffer - used));
    if (n < 0) {
      Fail(ec, "errorCode:NET1132", kCert, "BIO - failed to gets");
      return std::string();
    }
    // Zero means the memory BIO has been read to its end.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return std::string(buffer, used);
}

std::string X509Certificate::to_string(kova::not_null<X509*> cert) {
  boost::system::error_code ec;
  std::string text = to_string(cert, ec);
  throw_error(ec);
  return text;
}

std::string X509Certificate::to_string(boost::system::error_code& ec) const { return to_string(get(), ec); }

std::string X509Certificate::to_string() const { return to_string(get()); }

std::string X509Certificate::ToPemData(kova::not_null<X509*> cert, boost::system::error_code& ec) {
  openssl_ptr<BIO> bio(WriteToMemory(cert, WritePem, "X509 - failed to write in PEM form", ec));
  if (!bio) return std::string();
  char* data = nullptr;
  // data points into the BIO's own buffer. The returned string copies it before bio is destroyed
  // on leaving the function.
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len < 0 || (len > 0 && !data)) {
    Fail(ec, "errorCode:NET1132", kCert, "BIO - failed to gets");
    return std::string();
  }
  return std::string(data, static_cast<size_t>(len));
}

std::string X509Certificate::ToPemData(kova::not_null<X509*> cert) {
  boost::system::error_code ec;
  std::string pem = ToPemData(cert, ec);
  throw_error(ec);
  return pem;
}

std::string X509Certificate::ToPemData(boost::system::error_code& ec) const { return ToPemData(get(), ec); }

std::string X509Certificate::ToPemData() const { return ToPemData(get()); }

// True only for an extension that decodes and has CA set. A missing or undecodable extension gives
// false, the same answer as CA:FALSE, so callers cannot tell these apart.
bool X509Certificate::GetBasicConstraintsCa(kova::not_null<X509*> cert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  if (!bc) return false;
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Got Basic Constraints extension");
  // Copied out before bc is freed, as the result is needed afterwards.
  bool ca = bc->ca != 0;
  if (ca) {
    KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Gat CA in Basic Constraints extension");
  }
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

// Appends to eku without clearing it and puts no separator between names: clientAuth and
// codeSigning give "TLS Web Client AuthenticationCode Signing". It therefore suits a substring
// search, not splitting into usages. False means that no extension could be read, and eku is then
// unchanged.
bool X509Certificate::GetEKU(kova::not_null<X509*> cert, std::string& eku) {
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (!usages) return false;
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Got EKU extension");
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, i);
    if (!usage) continue;
    char name[1024] = {0};
    // The 0 asks for the readable name; a usage OpenSSL has no name for comes out as dotted
    // numbers. Text beyond the buffer is cut.
    OBJ_obj2txt(name, sizeof name, usage, 0);
    KOVA_NET_LOG(log_level::kDebug).put("EXTENDED_KEY_USAGE: %s", name);
    eku += name;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return true;
}

// Reports the OpenSSL key type and the size in bits: EVP_PKEY_RSA with 2048 for RSA-2048,
// EVP_PKEY_EC with 256 for P-256. Without a usable key both outputs are -1, so no stale value can
// pass for a result.
bool X509Certificate::GetCertKeyIDAndLength(kova::not_null<X509*> cert, int& key_id, int& key_len) {
  // X509_get_pubkey returns a reference the caller must free, hence the owning pointer.
  openssl_ptr<EVP_PKEY> key(X509_get_pubkey(cert));
  if (!key) {
    ERR_clear_error();
    KOVA_NET_LOG(log_level::kWarning).put("X509Certificate: Failed to get Public key");
    key_id = -1;
    key_len = -1;
    return false;
  }
  key_id = EVP_PKEY_get_id(key.get());
  key_len = EVP_PKEY_get_bits(key.get());
  KOVA_NET_LOG(log_level::kDebug)
      .put("X509Certificate: Got public key with key_id: %d and key_len: %d", key_id, key_len);
  return true;
}

// Writes curve only on success. A certificate without a key, a key that is not EC and a curve
// without a readable name all return false. The name is OpenSSL's own, so P-256 is reported as
// "prime256v1".
bool X509Certificate::GetECCurve(kova::not_null<X509*> cert, std::string& curve) {
  openssl_ptr<EVP_PKEY> key(X509_get_pubkey(cert));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Got Public key from cert");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_EC) return false;
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Public Key id is EVP_PKEY_EC");
  char name[64] = {0};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  curve = name;
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: Got EC_KEY with curve name: %s", name);
  return true;
}

// Gives no failure code: a time that is null or does not parse returns the cleared fields from
// TimeToTm. Their tm_mday is 0, which no real date has.
struct tm X509Certificate::ConvertANS1ToUTCtm(const ASN1_STRING* time) {
  struct tm result;
  TimeToTm(time, result);
  return result;
}

// Breaks one instant down as local time and as UTC, reads both back as local time and subtracts.
// At UTC+2, noon UTC gives 14:00 and 12:00, so the result is -7200: UTC minus local, negative east
// of Greenwich.
long X509Certificate::GetTimeZoneOffset() {
  time_t now = ::time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  KOVA_NET_LOG(log_level::kDebug)
      .put("X509Certificate: localtime date: %d-%d-%d : %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  struct tm utc = {};
  ASN1_TIME* asn1 = ASN1_TIME_set(nullptr, now);
  if (asn1) {
    utc = ConvertANS1ToUTCtm(asn1);
    ASN1_TIME_free(asn1);
  } else {
    gmtime_r(&now, &utc);
  }
  // Lets mktime decide whether daylight saving applies to these fields. A 0 would force standard
  // time and put the offset an hour out during summer time.
  utc.tm_isdst = -1;
  KOVA_NET_LOG(log_level::kDebug)
      .put("X509Certificate: gmtime date: %d-%d-%d : %d:%d:%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec);
  long offset = static_cast<long>(mktime(&utc) - mktime(&local));
  KOVA_NET_LOG(log_level::kDebug).put("X509Certificate: TimeZone offset: %ld", offset);
  return offset;
}

// Returns 0 for a time that is null or does not parse, the same value as 1970-01-01 00:00:00 UTC.
// Compared with the current time, such a date lies far in the past. A valid 1970-01-02 00:00:00
// gives 86400.
time_t X509Certificate::ConvertANS1ToUTC(const ASN1_STRING* time) {
  // The UTC fields are converted as UTC (timegm): no local-time detour, so daylight saving
  // differences between now and the given date cannot shift the result.
  struct tm fields;
  if (!TimeToTm(time, fields)) return 0;
  // UTC has no daylight saving, so the flag is fixed for timegm.
  fields.tm_isdst = 0;
  return timegm(&fields);
}

// Both a missing notAfter and one that does not parse give 0, but only the missing one is logged
// as an error here. The time belongs to the certificate and is not freed.
time_t X509Certificate::GetCertExpirationTimeStamp(kova::not_null<X509*> cert) {
  ERR_clear_error();
  const ASN1_TIME* not_after = X509_getm_notAfter(cert);
  if (!not_after) {
    boost::system::error_code ec = TakeError();
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1111")
        .put("X509Certificate: Failed to get expiry date: x%x-%s", static_cast<unsigned>(ec.value()),
             ec.message().c_str());
    return 0;
  }
  return ConvertANS1ToUTC(not_after);
}

time_t X509Certificate::GetCertExpirationTimeStamp() const { return GetCertExpirationTimeStamp(get()); }

bool X509Certificate::IsSelfSignedCert(kova::not_null<X509*> cert) {
  // The names are compared first because differing ones settle the question without a signature
  // check.
  if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) return false;
  // Names alone are not enough: a certificate issued by a CA under the same name is no
  // self-signed one. X509_self_signed matches the key identifiers and verifies the signature
  // with the certificate's own key, without demanding keyCertSign of a leaf.
  bool self_signed = X509_self_signed(cert, 1) == 1;
  // A failed signature check may leave errors in the queue even though "not self-signed" is an
  // ordinary answer here. A return value of 0 or -1 counts as that answer.
  ERR_clear_error();
  return self_signed;
}

bool X509Certificate::IsSelfSignedCert() const { return IsSelfSignedCert(get()); }

// A chain qualifies only as a single, non-null certificate. The size is tested first, since
// front() on an empty vector is undefined.
bool X509Certificate::IsSelfSignedCert(std::vector<Ptr> chain) {
  return chain.size() == 1 && chain.front() && chain.front()->IsSelfSignedCert();
}

bool X509Certificate::operator==(const X509Certificate& other) const {
  return this == &other || cert_ == other.cert_;
}

// Compares the certificates behind the pointers, where Boost's own operator would compare
// addresses. Two nulls are equal, and a null never equals a certificate.
bool operator==(const boost::intrusive_ptr<X509Certificate>& a, const boost::intrusive_ptr<X509Certificate>& b) {
  // Uses get() on both sides: comparing a and b themselves would call this operator again without
  // end.
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool operator!=(const boost::intrusive_ptr<X509Certificate>& a, const boost::intrusive_ptr<X509Certificate>& b) {
  return !(a == b);
}

// Pointers to const are a distinct type that does not convert to the overload above; without this
// one they would fall back to Boost's address comparison.
bool operator==(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool operator!=(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b) {
  return !(a == b);
}

// ---- RSAPrivateKey -------------------------------------------------------------------------

RSAPrivateKey::RSAPrivateKey(EVP_PKEY* key) : key_(key) {}

RSAPrivateKey::~RSAPrivateKey() = default;

// Follows the same path as the certificate loaders, with kKey so that log lines name the key
// class.
RSAPrivateKey::Ptr RSAPrivateKey::FromPemFile(const std::string& path, boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenFile(kKey, path, ec));
  return !bio ? nullptr : ReadKey(bio.get(), ec);
}

RSAPrivateKey::Ptr RSAPrivateKey::FromPemData(const std::string& pem, boost::system::error_code& ec) {
  ERR_clear_error();
  openssl_ptr<BIO> bio(OpenData(kKey, pem, ec));
  return !bio ? nullptr : ReadKey(bio.get(), ec);
}

// ThrowIfNoKey checks the pointer as well as the code, which the throwing certificate loaders do
// not.
RSAPrivateKey::Ptr RSAPrivateKey::FromPemFile(const std::string& path) {
  boost::system::error_code ec;
  Ptr key = FromPemFile(path, ec);
  return ThrowIfNoKey(std::move(key), ec);
}

RSAPrivateKey::Ptr RSAPrivateKey::FromPemData(const std::string& pem) {
  boost::system::error_code ec;
  Ptr key = FromPemData(pem, ec);
  return ThrowIfNoKey(std::move(key), ec);
}

bool RSAPrivateKey::operator==(const RSAPrivateKey& other) const { return this == &other || key_ == other.key_; }

// Follows the null rules of the certificate operators, so *a and *b are reached only when both
// pointers are set.
bool operator==(const boost::intrusive_ptr<RSAPrivateKey>& a, const boost::intrusive_ptr<RSAPrivateKey>& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool operator!=(const boost::intrusive_ptr<RSAPrivateKey>& a, const boost::intrusive_ptr<RSAPrivateKey>& b) {
  return !(a == b);
}

// Needed beside the overload above for the same reason as with certificates: pointers to const
// would otherwise be compared by address.
bool operator==(const boost::intrusive_ptr<const RSAPrivateKey>& a,
                const boost::intrusive_ptr<const RSAPrivateKey>& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool operator!=(const boost::intrusive_ptr<const RSAPrivateKey>& a,
                const boost::intrusive_ptr<const RSAPrivateKey>& b) {
  return !(a == b);
}

// ---- PeerAuthentication --------------------------------------------------------------------

PeerAuthentication::PeerAuthentication(const boost::intrusive_ptr<const X509Certificate>& certificate)
    : certificate_(certificate), digest_(certificate->SHA256Digest()) {}

bool PeerAuthentication::operator==(const PeerAuthentication& other) const {
  // The first comparison picks the overload for pointers to const, so two separately loaded
  // certificate objects are compared through X509Certificate and not by address.
  return certificate_ == other.certificate_ && digest_ == other.digest_;
}

std::string PeerAuthentication::to_string() const {
  // digest_ may be empty, so it is tested before it is dereferenced for the hex text.
  if (!digest_) return "{certificate: none}";
  return kova::string_format("{certificate sha256 '%s'}", kova::hex_string(digest_->data(), digest_->size()).c_str());
}

}  // namespace net
}  // namespace kova

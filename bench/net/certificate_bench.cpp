// Certificate loading and validation against the same OpenSSL calls made directly:
// FromPemDataNew of a 3-certificate chain plus SHA256Digest of each against a PEM_read_bio_X509
// loop plus X509_digest, and ValidateSelfSignedCert of an RSA-2048 certificate against expiry,
// basic constraints, EKU by NID and key type and size checked by hand.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "net/x509_certificate.h"
#include "net/x509_validator.h"
#include "testing/net/cert_factory.h"

namespace {

using kova::net::X509Certificate;

// Generated once and fetched before the timed loops, so both benchmarks parse the same bytes and
// key generation is not measured.
const std::string& ChainPem() {
  static const std::string pem = kova::testing::CertFactory::Chain().PresentedPem();
  return pem;
}

void BM_FromPemDataNewAndDigests(benchmark::State& state) {
  const std::string& pem = ChainPem();
  for (auto _ : state) {
    boost::system::error_code ec;
    auto chain = X509Certificate::FromPemDataNew(pem, ec);
    for (const auto& cert : chain) benchmark::DoNotOptimize(cert->SHA256Digest(ec));
  }
}
BENCHMARK(BM_FromPemDataNewAndDigests);

void BM_RawPemReadLoopAndDigests(benchmark::State& state) {
  const std::string& pem = ChainPem();
  for (auto _ : state) {
    // A read-only view of the string, not a copy. Reading uses it up, so each iteration needs a
    // new one.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> chain;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.push_back(x);
    // The read loop ends on a failed read at the end of the data, which leaves an error in
    // OpenSSL's queue; clearing it keeps it from showing up in later calls.
    ERR_clear_error();
    for (X509* x : chain) {
      unsigned char md[32];
      unsigned int len = 0;
      X509_digest(x, EVP_sha256(), md, &len);
      benchmark::DoNotOptimize(md);
      X509_free(x);
    }
    BIO_free(bio);
  }
}
BENCHMARK(BM_RawPemReadLoopAndDigests);

// The static object keeps the certificate for the whole process, so callers borrow the pointer and
// do not free it.
X509* ValidatedCert() {
  static const kova::testing::TestCert cert = kova::testing::CertFactory::SelfSigned();
  return cert.cert();
}

void BM_ValidateSelfSignedCert(benchmark::State& state) {
  X509* cert = ValidatedCert();
  for (auto _ : state) benchmark::DoNotOptimize(kova::net::X509Validator::ValidateSelfSignedCert(cert));
}
BENCHMARK(BM_ValidateSelfSignedCert);

// Returns 0 when the certificate passes, or a code for the first check that fails. An RSA-2048
// server certificate goes through every step, so the full cost is timed.
int DirectChecks(X509* cert) {
  // The comparison gives a negative value for a past time and 0 for an error, so both are refused.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return 1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  bool ca = bc && bc->ca;
  BASIC_CONSTRAINTS_free(bc);
  if (ca) return 2;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  // A missing extension sets no limit on use and passes; one that is present must list server
  // authentication.
  if (eku) {
    bool server = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) server |= OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_server_auth;
    EXTENDED_KEY_USAGE_free(eku);
    if (!server) return 3;
  }
  EVP_PKEY* key = X509_get_pubkey(cert);
  if (!key) return 8;
  int id = EVP_PKEY_get_id(key);
  int bits = EVP_PKEY_get_bits(key);
  // X509_get_pubkey hands out its own reference, so id and size are read first and the key is then
  // released.
  EVP_PKEY_free(key);
  if (id == EVP_PKEY_RSA) return bits < 2048 ? 5 : 0;
  return 4;
}

void BM_DirectOpenSslChecks(benchmark::State& state) {
  X509* cert = ValidatedCert();
  for (auto _ : state) benchmark::DoNotOptimize(DirectChecks(cert));
}
BENCHMARK(BM_DirectOpenSslChecks);

}  // namespace

BENCHMARK_MAIN();

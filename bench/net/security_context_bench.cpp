// TLS security contexts against raw asio contexts configured with the same OpenSSL calls:
// building a context with key and certificate, mutual TLS 1.3 server handshakes on loopback
// (RSA-2048 and P-256 identities; the raw side has no verify callback of ours), and context
// lookup by id from 8 threads against a std::mutex-guarded std::unordered_map.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>

#include "crypto/tls.h"
#include "net/security_context.h"
#include "net/security_manager.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/net/tls_pair.h"

namespace {

namespace ssl = boost::asio::ssl;
namespace tls = kova::crypto::tls;
using kova::net::NetSecurityContext;
using kova::net::SecurityContext;
using kova::testing::KeyType;

// Builds both identity sets on the first call, whichever type is asked for, and keeps them for the
// life of the process. Callers fetch them before their timed loops, so key generation is not
// measured. A type other than kP256 gets the RSA set.
const kova::testing::CaIssuedPeers& Peers(KeyType type) {
  static const auto* rsa = new kova::testing::CaIssuedPeers(kova::testing::CaIssuedPair(kova::testing::PeerOptions()));
  static const auto* p256 =
      new kova::testing::CaIssuedPeers(kova::testing::CaIssuedPair(kova::testing::PeerOptions(KeyType::kP256)));
  return type == KeyType::kP256 ? *p256 : *rsa;
}

// The context configuration of the builder, made directly.
std::unique_ptr<ssl::context> RawContext() {
  std::unique_ptr<ssl::context> ctx(new ssl::context(ssl::context::tls));
  // A borrowed handle: `ctx` still owns the SSL_CTX and frees it.
  SSL_CTX* c = ctx->native_handle();
  // Covers TLS 1.2 and below only; OpenSSL keeps the TLS 1.3 suites in a separate list, set by
  // SSL_CTX_set_ciphersuites further down.
  SSL_CTX_set_cipher_list(c, tls::APPROVED_TLS12_CIPHER_SUITES);
  SSL_CTX_set1_groups_list(c, tls::APPROVED_TLS_CURVES);
  ctx->set_options(tls::SAFE_TLS_OPTIONS);
  SSL_CTX_set_ciphersuites(c, tls::APPROVED_TLS13_CIPHER_SUITES);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // A set NO_TLS bit excludes its version even inside the min/max range, so both bits are cleared.
  // This has to follow set_options, which could otherwise turn them on again.
  ctx->clear_options(SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // The second flag acts on the server side, and only together with verify_peer: a client that
  // sends no certificate fails the handshake, which makes it mutual.
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return ctx;
}

void BM_BuilderKeyCertificateRelease(benchmark::State& state) {
  const auto& peers = Peers(KeyType::kRsa2048);
  // Key and certificate are converted once, outside the timing, just as the raw variant uses ready
  // OpenSSL objects.
  auto key = kova::testing::ToPrivateKey(peers.server);
  auto cert = kova::testing::ToX509Certificate(peers.server);
  for (auto _ : state) {
    NetSecurityContext::Builder builder(ssl::context::tls, tls::APPROVED_TLS12_CIPHER_SUITES,
                                        tls::APPROVED_TLS13_CIPHER_SUITES, tls::APPROVED_TLS_CURVES);
    builder.UsePrivateKey(key).UseCertificate(cert);
    // The released context is a temporary, dropped within the iteration. The raw loop likewise
    // destroys its context at the end of each pass, so teardown is part of both figures.
    benchmark::DoNotOptimize(builder.release());
  }
}
BENCHMARK(BM_BuilderKeyCertificateRelease);

void BM_RawContextKeyCertificate(benchmark::State& state) {
  const auto& peers = Peers(KeyType::kRsa2048);
  for (auto _ : state) {
    auto ctx = RawContext();
    // OpenSSL takes its own references to key and certificate, so the shared peers stay valid when
    // the context is freed.
    SSL_CTX_use_PrivateKey(ctx->native_handle(), peers.server.key());
    SSL_CTX_use_certificate(ctx->native_handle(), peers.server.cert());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_RawContextKeyCertificate);

boost::intrusive_ptr<SecurityContext> OurContext(const kova::testing::TestCert& identity,
                                                 const kova::testing::TestCert& ca) {
  // Both ends trust the CA that issued the peer certificates; with peer verification on, the
  // handshake would fail without it.
  return kova::testing::IdentityBuilder(identity)->TrustStore_AddCertificate(kova::testing::ToX509Certificate(ca)).release();
}

std::unique_ptr<ssl::context> RawIdentityContext(const kova::testing::TestCert& identity,
                                                 const kova::testing::TestCert& ca) {
  auto ctx = RawContext();
  SSL_CTX_use_PrivateKey(ctx->native_handle(), identity.key());
  SSL_CTX_use_certificate(ctx->native_handle(), identity.cert());
  // The store adds its own reference, so `ca` keeps ownership of its certificate.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), ca.cert());
  return ctx;
}

void Handshakes(benchmark::State& state, ssl::context& client, ssl::context& server) {
  for (auto _ : state) {
    // Both contexts are made by the caller and reused, so an iteration holds only the connection
    // pair and its handshake.
    auto result = kova::testing::HandshakeTlsPair(client, server);
    if (!result.ok()) {
      state.SkipWithError("handshake failed");
      // SkipWithError only marks the run as failed; leaving the loop is up to the code here.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeOurContexts(benchmark::State& state) {
  // The key type travels as an integer through Arg, so each registered value yields its own row.
  const auto& peers = Peers(static_cast<KeyType>(state.range(0)));
  auto client = OurContext(peers.client, peers.ca);
  auto server = OurContext(peers.server, peers.ca);
  Handshakes(state, client->ssl_context(), server->ssl_context());
}
BENCHMARK(BM_HandshakeOurContexts)
    ->Arg(static_cast<int>(KeyType::kRsa2048))
    ->Arg(static_cast<int>(KeyType::kP256))
    ->Unit(benchmark::kMicrosecond);

void BM_HandshakeRawContexts(benchmark::State& state) {
  const auto& peers = Peers(static_cast<KeyType>(state.range(0)));
  auto client = RawIdentityContext(peers.client, peers.ca);
  auto server = RawIdentityContext(peers.server, peers.ca);
  Handshakes(state, *client, *server);
}
BENCHMARK(BM_HandshakeRawContexts)
    ->Arg(static_cast<int>(KeyType::kRsa2048))
    ->Arg(static_cast<int>(KeyType::kP256))
    ->Unit(benchmark::kMicrosecond);

// Created by the first caller and never destroyed. Initialisation of a function-local static makes
// the other benchmark threads wait until all 16 ids are in place.
kova::net::NetSecurityManager& Manager() {
  static auto* manager = [] {
    auto* m = new kova::net::NetSecurityManager(1);
    for (int i = 0; i < 16; ++i) m->reset_client_context("ctx-" + std::to_string(i), m->default_client_context());
    return m;
  }();
  return *manager;
}

void BM_ManagerGetClientContext(benchmark::State& state) {
  auto& manager = Manager();
  // Built before the loop so that only the lookup is timed. With 8 threads the indices 0 to 7 give
  // each thread an id of its own, and ctx-8 to ctx-15 just fill the table.
  const std::string id = "ctx-" + std::to_string(state.thread_index() % 16);
  for (auto _ : state) benchmark::DoNotOptimize(manager.get_client_context(id));
}
BENCHMARK(BM_ManagerGetClientContext)->Threads(8)->UseRealTime();

struct MutexMap {
  std::mutex mutex;
  std::unordered_map<std::string, boost::intrusive_ptr<SecurityContext>> map;
  boost::intrusive_ptr<SecurityContext> get(const std::string& id) {
    // Held until the return value has been made, so the reference is taken before another thread
    // could change the entry.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(id);
    // An unknown id gives an empty pointer and, unlike operator[], inserts nothing.
    return it == map.end() ? boost::intrusive_ptr<SecurityContext>() : it->second;
  }
};

MutexMap& Map() {
  static auto* map = [] {
    auto* m = new MutexMap;
    // Filled without the mutex, because no other thread can reach the object until the static is
    // initialised. The ids are the same 16 that the manager holds.
    for (int i = 0; i < 16; ++i) m->map["ctx-" + std::to_string(i)] = Manager().default_client_context();
    return m;
  }();
  return *map;
}

void BM_MutexMapGet(benchmark::State& state) {
  auto& map = Map();
  // Same choice of id per thread as in the manager benchmark, so the two differ only in the
  // lookup.
  const std::string id = "ctx-" + std::to_string(state.thread_index() % 16);
  for (auto _ : state) benchmark::DoNotOptimize(map.get(id));
}
BENCHMARK(BM_MutexMapGet)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Our contexts against the openssl command-line client and server.
#include "net/security_context.h"

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "testing/loop_thread.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace net {
namespace {

namespace asio = boost::asio;
using kova::testing::CaIssuedPair;
using kova::testing::CertFactory;
using kova::testing::CertOptions;
using kova::testing::IdentityBuilder;
using kova::testing::KeyType;
using kova::testing::OutsideProgram;
using kova::testing::PeerOptions;
using kova::testing::PolicyBuilder;
using kova::testing::TestCert;
using kova::testing::ToX509Certificate;
using ContextPtr = boost::intrusive_ptr<SecurityContext>;
using namespace std::chrono_literals;

// Accepts one TLS connection on 127.0.0.1 with a context of ours, runs the server handshake and
// then reads until the peer goes. Everything runs on a thread of its own with a bounded life.
class OneConnectionServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client can be started with port() at once. The accept is queued
  // before the thread starts, so the loop has work from the beginning.
  explicit OneConnectionServer(const ContextPtr& context)
      : context_(context),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        stream_(io_, context->ssl_context()) {
    acceptor_.async_accept(stream_.lowest_layer(), [this](const boost::system::error_code& ec) {
      if (ec) {
        handshake_ = ec;
        return;
      }
      stream_.async_handshake(asio::ssl::stream_base::server, [this](const boost::system::error_code& hec) {
        handshake_ = hec;
        if (!hec) {
          cipher_ = SSL_get_cipher_name(stream_.native_handle());
          ReadUntilEnd();
        }
      });
    });
    // Started last, when every member the handlers touch has been constructed. run_for returns
    // early once no handler is pending, so 30 s is the limit only for a peer that never comes or
    // never leaves.
    thread_ = std::thread([this] { io_.run_for(30s); });
  }

  // The handlers use the members, so the thread must have ended before they are destroyed. A
  // std::thread destroyed while joinable would also terminate the process.
  ~OneConnectionServer() { Join(); }

  // Ask for the port before a client connects: the loop thread closes the acceptor when the
  // connection ends, and local_endpoint() throws on a closed one.
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The handshake's result once the connection is over (timed_out when none came).
  boost::system::error_code Join() {
    // Joining also makes the loop thread's writes to handshake_ and cipher_ visible to the caller.
    // A second call skips the join and returns the same result.
    if (thread_.joinable()) thread_.join();
    return handshake_ ? *handshake_ : boost::system::error_code(asio::error::timed_out);
  }
  // Valid only after Join(). Stays empty when the handshake failed.
  const std::string& cipher() const { return cipher_; }

 private:
  // Each successful read starts the next one and its data is dropped. The first error, an ordinary
  // end of stream included, closes both sockets; nothing is pending then, and the loop ends before
  // its time limit.
  void ReadUntilEnd() {
    stream_.async_read_some(asio::buffer(buffer_), [this](const boost::system::error_code& ec, size_t) {
      if (!ec) ReadUntilEnd();
      if (ec) {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
        acceptor_.close(ignored);
      }
    });
  }

  ContextPtr context_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  // Empty until the accept fails or the handshake completes, which lets Join() tell "no result"
  // from a result without error.
  boost::optional<boost::system::error_code> handshake_;
  std::string cipher_;
  char buffer_[4096];
  std::thread thread_;
};

// Lets an openssl client finish: end its input and wait for it to leave.
std::string Finish(OutsideProgram& program) {
  program.CloseStdin();
  program.WaitForExit(10s);
  program.Stop();
  return program.Output();
}

// Counts overlapping matches too, because the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class OpensslInteropTest : public ::testing::Test {
 protected:
  // The openssl program takes its identities from files, so the generated certificates and keys
  // are written out before each test.
  void SetUp() override {
    peers_.ca.WriteCertPem(dir_.File("ca.pem"));
    peers_.server.WriteCertPem(dir_.File("srv.pem"));
    peers_.server.WriteKeyPem(dir_.File("srv.key"));
    peers_.client.WriteCertPem(dir_.File("cli.pem"));
    peers_.client.WriteKeyPem(dir_.File("cli.key"));
  }

  // The CA is added so that the client certificate, issued by the same CA, can be verified.
  ContextPtr Server(const TestCert& identity) {
    return IdentityBuilder(identity)->TrustStore_AddCertificate(ToX509Certificate(peers_.ca)).release();
  }

  // By default s_client carries on after a failed verification; -verify_return_error makes it
  // abort the handshake instead. The options in `extra` come last.
  std::vector<std::string> SClient(uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", dir_.File("ca.pem"), "-verify_return_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::vector<std::string> ClientCert() { return {"-cert", dir_.File("cli.pem"), "-key", dir_.File("cli.key")}; }

  kova::testing::TempDir dir_;
  kova::testing::CaIssuedPeers peers_{CaIssuedPair()};
};

TEST_F(OpensslInteropTest, ServerContextAgainstSClient) {
  // The TLS 1.1 row lowers the client's own security level, so that the client is willing to offer
  // that version and the refusal comes from the server.
  struct Case {
    const char* name;
    bool with_cert;
    std::vector<std::string> extra;
    bool succeeds;
    const char* reason;  // part of the server's handshake error
  } cases[] = {
      {"MutualTls13", true, {}, true, ""},
      {"WithoutClientCertificate", false, {}, false, "peer did not return a certificate"},
      {"Tls11Only", true, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "unsupported protocol"},
      {"X25519Only", true, {"-groups", "X25519"}, false, "no suitable key share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnectionServer server(Server(peers_.server));
    std::vector<std::string> extra = c.extra;
    if (c.with_cert) {
      auto cert = ClientCert();
      extra.insert(extra.end(), cert.begin(), cert.end());
    }
    OutsideProgram client(SClient(server.port(), extra));
    // The client prints this line after its handshake. Waiting for it keeps Finish() from closing
    // the input too early.
    if (c.succeeds) {
      EXPECT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)"));
    }
    boost::system::error_code ec;
    if (!c.succeeds) {
      // The refused client may keep waiting for input: the server's verdict ends the test.
      client.WaitForExit(10s);
    }
    // The client has to go first: after a good handshake the server reads until its peer leaves,
    // so joining it earlier would wait for the 30 s limit.
    std::string output = Finish(client);
    ec = server.Join();
    // An empty reason is found in any message, so this checks only the refusals. There it also
    // keeps a mere timeout from passing as the expected failure.
    EXPECT_NE(ec.message().find(c.reason), std::string::npos) << ec.message();
    EXPECT_EQ(!ec, c.succeeds) << ec.message() << "\n" << output;
  }
}

// A TLS 1.2 suite name includes the type of the server's key, so the RSA identity and the P-384
// one must lead to different suites. Both ends are asked which suite was chosen.
TEST_F(OpensslInteropTest, Tls12NegotiatesApprovedSuite) {
  CertOptions p384 = PeerOptions(KeyType::kP384);
  p384.key_slot = 30;
  TestCert ec_server = CertFactory::Issued(p384, peers_.ca);
  struct Case {
    const TestCert* identity;
    const char* cipher;
  } cases[] = {{&peers_.server, "ECDHE-RSA-AES256-GCM-SHA384"}, {&ec_server, "ECDHE-ECDSA-AES256-GCM-SHA384"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    OneConnectionServer server(Server(*c.identity));
    auto extra = ClientCert();
    // Without this the two sides would settle on TLS 1.3, whose suite names say nothing about the
    // key.
    extra.push_back("-tls1_2");
    OutsideProgram client(SClient(server.port(), extra));
    EXPECT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)"));
    std::string output = Finish(client);
    EXPECT_FALSE(server.Join());
    EXPECT_EQ(server.cipher(), c.cipher);
    EXPECT_NE(output.find(std::string("Cipher is ") + c.cipher), std::string::npos) << output;
  }
}

TEST_F(OpensslInteropTest, CertificateFileChainIsPresented) {
  auto chain = CertFactory::Chain(PeerOptions());
  kova::testing::WriteTextFile(dir_.File("chain.pem"), chain.PresentedPem());
  chain.ca.WriteCertPem(dir_.File("chain-ca.pem"));
  ContextPtr context = PolicyBuilder()
                           ->UsePrivateKey(kova::testing::ToPrivateKey(chain.leaf))
                           .UseCertificateFile(dir_.File("chain.pem"))
                           .TrustStore_AddCertificate(ToX509Certificate(peers_.ca))
                           .release();
  // Compares the certificates' contents: the context's object was read from the file.
  EXPECT_EQ(*context->get_certificate(), *ToX509Certificate(chain.leaf));
  OneConnectionServer server(context);
  auto extra = ClientCert();
  extra.push_back("-showcerts");
  // Built by hand because SClient() always names ca.pem, while this chain ends in a root of its
  // own. As the client knows only that root, it can verify the leaf only if the server sends the
  // intermediates.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                   "-CAfile", dir_.File("chain-ca.pem"), "-verify_return_error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  OutsideProgram client(argv);
  EXPECT_TRUE(client.WaitForOutput("Verify return code: 0 (ok)"));
  std::string output = Finish(client);
  EXPECT_FALSE(server.Join());
  // The leaf and its two intermediates. The root is not among the presented certificates.
  EXPECT_EQ(Count(output, "-----BEGIN CERTIFICATE-----"), 3u) << output;
}

TEST_F(OpensslInteropTest, ClientContextAgainstSServer) {
  struct Case {
    const char* name;
    bool with_cert;
    bool succeeds;
  } cases[] = {{"MutualTls", true, true}, {"WithoutClientCertificate", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // s_server needs the port on its command line, so it is chosen first; the wait below keeps the
    // client from connecting before the server listens.
    const uint16_t port = kova::testing::FreeLoopbackPort();
    OutsideProgram server({"openssl", "s_server", "-accept", std::to_string(port), "-cert", dir_.File("srv.pem"), "-key",
                           dir_.File("srv.key"), "-CAfile", dir_.File("ca.pem"), "-Verify", "1"});
    ASSERT_TRUE(server.WaitForTcpListen(port)) << server.Output();

    // The builder without an identity still gets the CA, so the missing client certificate is the
    // only reason for a refusal.
    auto builder = c.with_cert ? IdentityBuilder(peers_.client) : PolicyBuilder();
    ContextPtr context = builder->TrustStore_AddCertificate(ToX509Certificate(peers_.ca)).release();
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context->ssl_context());
    // Empty as long as a step of the chain below is pending; the first step that fails, or the
    // final read, fills it in.
    boost::optional<boost::system::error_code> result;
    char byte;
    stream.lowest_layer().async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const boost::system::error_code& ec) {
          if (ec) {
            result = ec;
            return;
          }
          stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& hec) {
            if (hec) {
              result = hec;
              return;
            }
            // In TLS 1.3 the server judges the client certificate after the client has finished:
            // its verdict arrives with the first read.
            stream.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& rec, size_t) {
              // Our own close further down ends the read with operation_aborted, which counts as
              // acceptance. Another error, such as the server's alert, is kept as its refusal.
              result = rec == asio::error::operation_aborted ? boost::system::error_code() : rec;
            });
          });
        });
    io.run_for(2s);
    if (!result) {
      // Still connected after the verdict would have come: the server accepted us.
      result = boost::system::error_code();
      // Closing cancels the pending read, and the second run delivers its handler while the locals
      // it refers to still exist.
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
      io.restart();
      io.run();
    }
    server.Stop();
    EXPECT_EQ(!*result, c.succeeds) << result->message() << "\n" << server.Output();
  }
}

}  // namespace
}  // namespace net
}  // namespace kova

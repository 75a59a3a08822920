/*
 * Pins down the texts of the connection enums and of ConnectionInfo, the equality of
 * ConnectionInfo, and the path from a public call such as Read or Write to the virtual Impl behind
 * it. The info tests build their input from freshly made certificates. For the call path, a mock's
 * default actions log each Impl call and run its handler with a marker error, and a table says
 * what each call should leave in the logs. All cases share the logs, so they are cleared before
 * each one.
 */
#include "net/connection.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include "common/string_format.h"
#include "testing/net/cert_factory.h"

namespace kova {
namespace net {
namespace {

using ::testing::_;
using ::testing::Invoke;

// Goes through raw integers rather than enumerators, so that values past the last enumerator can
// be passed too: 3 for a priority or 0xffffffff for a close reason must give the fallback text.
TEST(ConnectionTexts, SidePriorityAndCloseReason) {
  struct Case {
    const char* (*text)(uint32_t);
    uint32_t value;
    const char* expected;
  };
  const auto side = [](uint32_t v) { return ConnectionSideToCStr(static_cast<ConnectionSide>(v)); };
  const auto priority = [](uint32_t v) { return ConnectionPriorityToCStr(static_cast<ConnectionPriority>(v)); };
  const auto reason = [](uint32_t v) { return CloseReasonToCStr(static_cast<CloseReason>(v)); };
  const Case cases[] = {
      {side, 0, "client"},
      {side, 1, "server"},
      {side, 2, "<StreamSide::INVALID>"},
      {priority, 0, "low"},
      {priority, 1, "normal"},
      {priority, 2, "high"},
      {priority, 3, "<ConnectionPriority::INVALID>"},
      {reason, 0, "unknown"},
      {reason, 1, "network error"},
      {reason, 2, "by peer"},
      {reason, 3, "by user"},
      {reason, 4, "shutdown"},
      {reason, 5, "<CloseReason::INVALID>"},
      {reason, 0xffffffffu, "<CloseReason::INVALID>"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text(c.value), c.expected) << c.expected;
}

boost::intrusive_ptr<const X509Certificate> MakeCertificate(const std::string& common_name) {
  testing::CertOptions options;
  options.common_name = common_name;
  const testing::TestCert cert = testing::CertFactory::SelfSigned(options);
  X509_up_ref(cert.cert());  // the certificate object takes its own reference
  return boost::intrusive_ptr<const X509Certificate>(new X509Certificate(cert.cert()));
}

// The digest as OpenSSL computes it, independently of the certificate class.
std::string Sha256Hex(const X509Certificate& certificate) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // ASSERT macros need a function that returns void, so a failed digest only records an error
  // here; the caller checks the length of the hex text before relying on it.
  EXPECT_EQ(X509_digest(certificate.get(), EVP_sha256(), md, &len), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += kova::string_format("%02x", md[i]);
  return hex;
}

// Sets each field to a value other than its default, so a field left out of the text or of the
// comparison shows up. The equality test also relies on two calls with the same certificate
// returning equal objects.
ConnectionInfo FilledInfo(const boost::intrusive_ptr<const X509Certificate>& certificate) {
  ConnectionInfo info;
  info.id = 7;
  info.priority = ConnectionPriority::High;
  info.side = ConnectionSide::Server;
  info.endpoint = Endpoint("ssl://127.0.0.1:8443");
  info.local_endpoint = Endpoint("ssl-tcp://127.0.0.1:8443");
  info.peer_endpoint = Endpoint("ssl-tcp://127.0.0.1:50000");
  info.peer_authentication = PeerAuthentication(certificate);
  return info;
}

TEST(ConnectionInfoText, FilledAndDefault) {
  const auto certificate = MakeCertificate("peer");
  const std::string hex = Sha256Hex(*certificate);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(FilledInfo(certificate).to_string(),
            "{id: 7, pr: high, side: server, endpoint: ssl://127.0.0.1:8443, local-ep: ssl-tcp://127.0.0.1:8443, "
            "peer-ep: ssl-tcp://127.0.0.1:50000, peer-auth: {certificate sha256 '" +
                hex + "'}}");
  EXPECT_EQ(ConnectionInfo().to_string(),
            "{id: 0, pr: low, side: client, endpoint: , local-ep: , peer-ep: , peer-auth: {certificate: none}}");
}

TEST(ConnectionInfoEquality, EachFieldAloneDecides) {
  const auto certificate = MakeCertificate("peer");
  const auto other_certificate = MakeCertificate("other");
  struct Case {
    const char* field;
    std::function<void(ConnectionInfo&)> change;
  };
  // The text-only case writes the port as 08443, which still parses to 8443, so scheme, host and
  // port stay equal and just the endpoint's text can make the difference. The other certificate
  // has another common name and hence another digest.
  const Case cases[] = {
      {"id", [](ConnectionInfo& i) { i.id = 8; }},
      {"priority", [](ConnectionInfo& i) { i.priority = ConnectionPriority::Normal; }},
      {"side", [](ConnectionInfo& i) { i.side = ConnectionSide::Client; }},
      {"endpoint text only", [](ConnectionInfo& i) { i.endpoint = Endpoint("ssl://127.0.0.1:08443"); }},
      {"local endpoint", [](ConnectionInfo& i) { i.local_endpoint = Endpoint("ssl-tcp://127.0.0.1:8444"); }},
      {"peer endpoint", [](ConnectionInfo& i) { i.peer_endpoint = Endpoint("ssl-tcp://127.0.0.1:50001"); }},
      {"peer certificate and digest",
       [&](ConnectionInfo& i) { i.peer_authentication = PeerAuthentication(other_certificate); }},
      {"no peer certificate", [](ConnectionInfo& i) { i.peer_authentication = PeerAuthentication(); }},
  };
  const ConnectionInfo base = FilledInfo(certificate);
  for (const auto& c : cases) {
    // Built anew for each case; reusing one object would let an earlier change hide that a later
    // field is ignored.
    ConnectionInfo changed = FilledInfo(certificate);
    c.change(changed);
    EXPECT_FALSE(changed == base) << c.field;
    EXPECT_FALSE(base == changed) << c.field;
    EXPECT_TRUE(changed != base) << c.field;
  }
  // Two snapshots of the same values.
  EXPECT_TRUE(FilledInfo(certificate) == base);
  ConnectionInfo copy = base;
  EXPECT_TRUE(copy == base);
  EXPECT_TRUE(ConnectionInfo() == ConnectionInfo());
}

// Stands in for a concrete connection: the virtuals overridden here are mocks, while Connect,
// Accept, Close, Write, Read, ReadSome and ReadUntil stay the base class's own code and are
// intercepted at the Impl calls.
class MockConnection : public Connection {
 public:
  MockConnection() : Connection(42, ConnectionPriority::High) {}

  MOCK_METHOD(void, SetOnClose, (const CloseHandler&), (override));
  MOCK_METHOD(boost::shared_ptr<StreamSocket>, Socket, (), (const, override));
  MOCK_METHOD(Endpoint, LocalEndpoint, (), (const, override));
  MOCK_METHOD(Endpoint, RemoteEndpoint, (), (const, override));
  MOCK_METHOD(PeerAuthentication, GetRemoteAuthentication, (), (const, override));
  MOCK_METHOD(STACK_OF(X509) *, GetRemoteCertChain, (), (const, override));
  MOCK_METHOD(boost::optional<std::string>, GetRemotePemCertChain, (), (const, override));
  MOCK_METHOD(bool, IsActive, (), (const, override));
  MOCK_METHOD(ConnectionInfo, GetInfo, (), (const, override));
  MOCK_METHOD(void, ConnectImpl, (const ConnectHandler&), (override));
  MOCK_METHOD(void, AcceptImpl, (), (override));
  MOCK_METHOD(void, CloseImpl, (CloseReason), (override));
  MOCK_METHOD(void, WriteImpl,
              (const boost::intrusive_ptr<const SharedBuffer>&, cbyte_array_view, const IoHandler&), (override));
  MOCK_METHOD(void, ReadImpl,
              (const boost::intrusive_ptr<SharedBuffer>&, array_view<uint8_t>, bool, const IoHandler&), (override));
  MOCK_METHOD(void, ReadUntilImpl,
              (const std::shared_ptr<boost::asio::streambuf>&, const std::string&, const IoHandler&), (override));
};

// What one Impl call received, as far as the front doors decide it.
struct Reached {
  explicit Reached(const char* name) : impl(name) {}
  Reached(const char* name, const void* b, const uint8_t* d, size_t n, bool c = false)
      : impl(name), buffer(b), data(d), size(n), complete(c) {}

  std::string impl;
  // Kept as a bare address for comparing and printing, never dereferenced, so a record does not
  // keep its buffer alive.
  const void* buffer = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool complete = false;
  CloseReason reason = CloseReason::Unknown;
  const void* streambuf = nullptr;
  std::string delimiter;

  // Compares buffers by address, not by content: an Impl handed a copy with the same bytes would
  // not match.
  bool operator==(const Reached& o) const {
    return impl == o.impl && buffer == o.buffer && data == o.data && size == o.size && complete == o.complete &&
           reason == o.reason && streambuf == o.streambuf && delimiter == o.delimiter;
  }
};

std::ostream& operator<<(std::ostream& os, const Reached& r) {
  // The cast to a void pointer matters: a uint8_t pointer sent to a stream is taken for a C string
  // and would be read up to a zero byte instead of printed as an address.
  return os << r.impl << "(buffer " << r.buffer << ", region " << static_cast<const void*>(r.data) << "+" << r.size
            << ", complete " << r.complete << ", reason " << static_cast<int>(r.reason) << ", streambuf "
            << r.streambuf << ", delimiter '" << r.delimiter << "')";
}

// Holds the mock and the two logs: reached_ for the arguments an Impl received, handled_ for the
// error values that arrived in handlers. The mock's actions run handlers at once, on the caller's
// stack, so both logs are complete when a front door returns.
class FrontDoorTest : public ::testing::Test {
 protected:
  FrontDoorTest() {
    // Every Impl records what it got and runs the handler it was given once.
    const boost::system::error_code marker(boost::system::errc::timed_out, boost::system::generic_category());
    // ON_CALL sets behaviour without demanding a call; the count is checked later through
    // reached_. The marker is captured by value because the action outlives this constructor, and
    // its value, ETIMEDOUT, is what the handler log is expected to hold.
    ON_CALL(mock_, ConnectImpl(_)).WillByDefault(Invoke([this, marker](const Connection::ConnectHandler& h) {
      reached_.push_back(Reached("ConnectImpl"));
      h(marker);
    }));
    ON_CALL(mock_, AcceptImpl()).WillByDefault(Invoke([this] { reached_.push_back(Reached("AcceptImpl")); }));
    ON_CALL(mock_, CloseImpl(_)).WillByDefault(Invoke([this](CloseReason reason) {
      Reached r("CloseImpl");
      r.reason = reason;
      reached_.push_back(r);
    }));
    ON_CALL(mock_, WriteImpl(_, _, _))
        .WillByDefault(Invoke([this, marker](const boost::intrusive_ptr<const SharedBuffer>& buffer,
                                             cbyte_array_view region, const Connection::IoHandler& h) {
          Reached r("WriteImpl", buffer.get(), region.data(), region.size());
          reached_.push_back(r);
          h(marker, region.size());
        }));
    ON_CALL(mock_, ReadImpl(_, _, _, _))
        .WillByDefault(Invoke([this, marker](const boost::intrusive_ptr<SharedBuffer>& buffer,
                                             array_view<uint8_t> region, bool complete,
                                             const Connection::IoHandler& h) {
          Reached r("ReadImpl", buffer.get(), region.data(), region.size(), complete);
          reached_.push_back(r);
          h(marker, region.size());
        }));
    ON_CALL(mock_, ReadUntilImpl(_, _, _))
        .WillByDefault(Invoke([this, marker](const std::shared_ptr<boost::asio::streambuf>& sb,
                                             const std::string& delimiter, const Connection::IoHandler& h) {
          Reached r("ReadUntilImpl");
          r.streambuf = sb.get();
          r.delimiter = delimiter;
          reached_.push_back(r);
          // No region exists here to take a size from, so the count is zero.
          h(marker, 0);
        }));
  }

  Connection::IoHandler IoHandler() {
    return [this](const boost::system::error_code& ec, size_t) { handled_.push_back(ec.value()); };
  }

  ::testing::NiceMock<MockConnection> mock_;
  std::vector<Reached> reached_;
  std::vector<int> handled_;
};

TEST_F(FrontDoorTest, EachFrontDoorReachesItsImplWithTheRegionItImplies) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const boost::intrusive_ptr<SharedBuffer> buffer(new SharedBuffer(bytes, sizeof bytes));
  const boost::intrusive_ptr<const SharedBuffer> const_buffer = buffer;
  const boost::intrusive_ptr<SharedBuffer> empty(new SharedBuffer());
  const auto streambuf = std::make_shared<boost::asio::streambuf>();
  uint8_t* const data = buffer->data();
  // Covers offsets 2 to 4 of the eight bytes, leaving room at both ends, so passing the whole
  // buffer or a wrong start or length cannot match.
  const array_view<uint8_t> region(data + 2, 3);

  struct Case {
    const char* door;
    std::function<void()> call;
    Reached expected;
    // True when the Impl gets a handler, in which case one ETIMEDOUT is expected in handled_; a
    // front door that also ran the handler itself would leave two entries.
    bool runs_handler;
  };
  // A call without a region must pass the whole buffer, here data and 8, and one with a region
  // exactly that region, data + 2 and 3. Read sets complete, ReadSome clears it. The lambdas
  // capture locals by reference, which works because the table is used before they go out of
  // scope.
  const Case cases[] = {
      {"Connect",
       [&] { mock_.Connect([this](const boost::system::error_code& ec) { handled_.push_back(ec.value()); }); },
       Reached("ConnectImpl"), true},
      {"Accept", [&] { mock_.Accept(); }, Reached("AcceptImpl"), false},
      {"Close", [&] { mock_.Close(CloseReason::ByPeer); },
       [] {
         Reached r("CloseImpl");
         r.reason = CloseReason::ByPeer;
         return r;
       }(),
       false},
      {"Write whole", [&] { mock_.Write(const_buffer, IoHandler()); }, Reached("WriteImpl", buffer.get(), data, 8),
       true},
      {"Write region", [&] { mock_.Write(buffer, region, IoHandler()); },
       Reached("WriteImpl", buffer.get(), data + 2, 3), true},
      {"Write empty", [&] { mock_.Write(empty, IoHandler()); }, Reached("WriteImpl", empty.get(), nullptr, 0), true},
      {"Read whole", [&] { mock_.Read(buffer, IoHandler()); }, Reached("ReadImpl", buffer.get(), data, 8, true),
       true},
      {"Read region", [&] { mock_.Read(buffer, region, IoHandler()); },
       Reached("ReadImpl", buffer.get(), data + 2, 3, true), true},
      {"Read empty", [&] { mock_.Read(empty, IoHandler()); }, Reached("ReadImpl", empty.get(), nullptr, 0, true),
       true},
      {"ReadSome whole", [&] { mock_.ReadSome(buffer, IoHandler()); },
       Reached("ReadImpl", buffer.get(), data, 8, false), true},
      {"ReadSome region", [&] { mock_.ReadSome(buffer, region, IoHandler()); },
       Reached("ReadImpl", buffer.get(), data + 2, 3, false), true},
      {"ReadUntil", [&] { mock_.ReadUntil(streambuf, "\r\n\r\n", IoHandler()); },
       [&] {
         Reached r("ReadUntilImpl");
         r.streambuf = streambuf.get();
         r.delimiter = "\r\n\r\n";
         return r;
       }(),
       true},
  };
  // The empty-buffer cases expect a null region, which is right just if an empty SharedBuffer has
  // a null data pointer; this checks that premise first.
  ASSERT_EQ(empty->data(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    reached_.clear();
    handled_.clear();
    c.call();
    // Exactly one Impl call per front door. It has to be an ASSERT, since reached_[0] below would
    // read past the end of an empty vector.
    ASSERT_EQ(reached_.size(), 1u);
    EXPECT_EQ(reached_[0], c.expected);
    // The caller's handler is the one the Impl got.
    EXPECT_EQ(handled_, c.runs_handler ? std::vector<int>{ETIMEDOUT} : std::vector<int>{});
  }
  EXPECT_EQ(mock_.id, 42u);
  EXPECT_EQ(mock_.priority, ConnectionPriority::High);
}

}  // namespace
}  // namespace net
}  // namespace kova

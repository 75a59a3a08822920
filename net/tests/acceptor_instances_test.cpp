// The close behaviours shared by the four acceptor instances (TCP, UNIX, TLS over each).
#include "net/stream_acceptor_impl.h"

#include <unistd.h>

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "net/log.h"
#include "net/tests/tls_socket_fixture.h"
#include "net/tls_stream_socket.h"
#include "testing/log_capture.h"

namespace kova {
namespace net {
namespace tls_test {
namespace {

namespace asio = boost::asio;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::WaitUntil;

// One row of the typed test: a protocol with its acceptor and socket types. `Tls` alone chooses
// the constructor in Make, so a row must pair true with an ssl_protocol and false with a plain
// one.
template <class P, bool Tls>
struct Instance {
  using Acceptor = StreamAcceptorImpl<P>;
  using Socket = StreamSocketImpl<P>;
  static constexpr bool unix_family = protocol_traits<P>::unix_family;
  static boost::shared_ptr<Socket> Make(asio::io_context& io, TimerFactory& timers, const std::string& uri,
                                       const ContextPtr& context) {
    if constexpr (Tls) {
      return boost::make_shared<Socket>(1, Endpoint(uri), true, io, context, timers);
    } else {
      (void)context;
      return boost::make_shared<Socket>(1, Endpoint(uri), true, io, timers);
    }
  }
};

using Instances = ::testing::Types<Instance<asio::ip::tcp, false>, Instance<asio::local::stream_protocol, false>,
                                   Instance<ssl_protocol<asio::ip::tcp>, true>,
                                   Instance<ssl_protocol<asio::local::stream_protocol>, true>>;

template <class I>
class AcceptorInstancesTest : public TlsFixture {
 public:
  using Acceptor = typename I::Acceptor;

 protected:
  // Port 0 lets the kernel pick a free port, so TCP runs cannot collide; a UNIX instance gets a
  // socket file under the fixture's directory instead.
  std::string Uri(const char* name) {
    const bool tls = Acceptor::traits::tls;
    if (I::unix_family) return std::string(tls ? "ssl-unix://" : "unix://") + dir.File(name);
    return tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0";
  }
  // The three calls must run in this order: bind needs the descriptor from open, and listen needs
  // the bound address.
  boost::shared_ptr<Acceptor> Listen(const std::string& uri) {
    auto a = boost::make_shared<Acceptor>(loop.io(), Endpoint(uri), Acceptor::DesiredState::Init, AcceptorOptions());
    a->open();
    a->bind();
    a->listen();
    return a;
  }
};

TYPED_TEST_SUITE(AcceptorInstancesTest, Instances);

TYPED_TEST(AcceptorInstancesTest, CloseWithAnAcceptPendingAndAfterwards) {
  // Drops what set-up logged, so the exact line counts below belong to this test.
  this->capture.Clear();
  const std::string uri = this->Uri("a.sock");
  auto a = this->Listen(uri);
  auto s = TypeParam::Make(this->loop.io(), this->timers, uri, this->ServerContext());
  Results accepted;
  Results connected;
  a->async_accept(s, accepted.Handler(), connected.Handler(), std::chrono::milliseconds(500));
  a->async_close();
  // The second close must add nothing but the "already scheduled" line: still one DoClose, and one
  // call of each handler.
  a->async_close();
  EXPECT_EQ(accepted.First(), asio::error::operation_aborted);
  EXPECT_EQ(connected.First(), asio::error::operation_aborted);
  ASSERT_TRUE(WaitUntil([&] { return a->get_state() == TypeParam::Acceptor::State::Closed; }));
  // Draining gives a repeated handler call or a second DoClose the chance to run before the counts
  // are checked.
  this->loop.Drain();
  EXPECT_EQ(this->capture.CountText("Not closing - already scheduled"), 1u);
  EXPECT_EQ(this->capture.CountText("] DoClose"), 1u);
  EXPECT_EQ(s->get_state(), TypeParam::Socket::State::Init);
  if (TypeParam::unix_family) {
    EXPECT_NE(::access(this->dir.File("a.sock").c_str(), F_OK), 0) << "the socket file outlived the close";
  }
  EXPECT_EQ(accepted.Count(), 1u);
  EXPECT_EQ(connected.Count(), 1u);

  // Accepting on the closed acceptor: aborted through the loop, the socket untouched.
  auto t = TypeParam::Make(this->loop.io(), this->timers, uri, this->ServerContext());
  Results late_accept;
  Results late_connect;
  // Runs on the loop's own thread, where a direct call of the handler would show in the count
  // before async_accept returns.
  this->loop.Run([&] {
    a->async_accept(t, late_accept.Handler(), late_connect.Handler(), boost::none);
    EXPECT_EQ(late_accept.Count(), 0u);  // never inline
  });
  EXPECT_EQ(late_accept.First(), asio::error::operation_aborted);
  // Unlike the pending accept above, which aborts both handlers, an accept on a closed acceptor
  // reports only to the accept handler; the drain rules out a late call of the other.
  this->loop.Drain();
  EXPECT_EQ(late_connect.Count(), 0u);
  EXPECT_FALSE(t->is_open());
  EXPECT_EQ(t->get_state(), TypeParam::Socket::State::Init);
}

}  // namespace
}  // namespace tls_test
}  // namespace net
}  // namespace kova

// The tunnel between two daemon processes (frontend A on L, backend B with its RPC listener at R
// and target T) carrying real peers: curl against python3's http.server and a socat file server,
// ssh and scp against a private sshd, iperf3 in both directions, nc -N half-closing its side,
// and a target that greets first.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "testing/outside_program.h"
#include "testing/proxy/bulk_peers.h"
#include "testing/proxy/interop_setup.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace proxy {
namespace {

using std::chrono::seconds;
using testing::OutsideProgram;
using testing::RunShell;

std::string Tcp(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

enum class Rpc { Tcp, Unix };

class ProxyInteropTest : public ::testing::TestWithParam<Rpc> {
 protected:
  ProxyInteropTest()
      : listen_port_(testing::FreeLoopbackPort()),
        target_port_(testing::FreeLoopbackPort()),
        rpc_uri_(GetParam() == Rpc::Tcp ? Tcp(testing::FreeLoopbackPort()) : "unix://" + dir_.File("b.sock")) {}

  // Both daemons; B's log level 5 shows its stream ids.
  void StartTunnel() {
    backend_.reset(new OutsideProgram(
        {KOVA_PROXY_DAEMON, "--log-level", "5", "backend", Tcp(target_port_override_ ? target_port_override_ : target_port_),
         rpc_uri_}));
    ASSERT_TRUE(backend_->WaitForOutput("listening"));
    frontend_.reset(new OutsideProgram({KOVA_PROXY_DAEMON, "frontend", Tcp(listen_port_), rpc_uri_}));
    ASSERT_TRUE(frontend_->WaitForTcpListen(listen_port_));
  }

  std::string L() const { return std::to_string(listen_port_); }
  std::string T() const { return std::to_string(target_port_); }

  testing::TempDir dir_;
  const uint16_t listen_port_;
  const uint16_t target_port_;
  const std::string rpc_uri_;
  uint16_t target_port_override_ = 0;  // an in-process target's own port
  std::unique_ptr<OutsideProgram> backend_;
  std::unique_ptr<OutsideProgram> frontend_;
};

TEST_P(ProxyInteropTest, HttpDownloadsArriveWhole) {
  const uint64_t sizes[] = {1, 100000, (1 << 20) + 3, 16u << 20};
  for (uint64_t size : sizes) testing::WriteSizedFile(dir_.File("f" + std::to_string(size)), size);
  OutsideProgram server({"python3", "-m", "http.server", T(), "--bind", "127.0.0.1", "--directory", dir_.path()});
  ASSERT_TRUE(server.WaitForTcpListen(target_port_));
  StartTunnel();
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    ASSERT_TRUE(RunShell("curl -sf -o " + dir_.File(name + ".got") + " http://127.0.0.1:" + L() + "/" + name, seconds(60)));
    EXPECT_TRUE(testing::ReadWholeFile(dir_.File(name)) == testing::ReadWholeFile(dir_.File(name + ".got")));
  }
  // The first stream of a fresh backend process is number 0.
  EXPECT_NE(std::string::npos, backend_->Output().find("ProxyBackendStream[0] created"));
}

// socat sends the file and closes right after the last byte. It reads (and drops) the request:
// with -u it would leave the request unread and so reset the connection, an abortive end that
// closes the client at once.
TEST_P(ProxyInteropTest, ATargetThatClosesRightAfterItsLastByteLosesNothing) {
  const uint64_t size = (8u << 20) + 11;
  testing::WriteSizedFile(dir_.File("file"), size);
  StartTunnel();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    OutsideProgram server({"socat", "TCP-LISTEN:" + T() + ",reuseaddr,bind=127.0.0.1", "EXEC:cat " + dir_.File("file")});
    ASSERT_TRUE(server.WaitForTcpListen(target_port_));
    ASSERT_TRUE(RunShell("curl -s --http0.9 -o " + dir_.File("got") + " http://127.0.0.1:" + L() + "/f", seconds(60)));
    EXPECT_TRUE(testing::ReadWholeFile(dir_.File("file")) == testing::ReadWholeFile(dir_.File("got")));
  }
}

TEST_P(ProxyInteropTest, SshAndScpBothDirections) {
  const uint64_t size = 50u << 20;
  testing::WriteSizedFile(dir_.File("big"), size);
  testing::SshServer sshd(dir_.path(), target_port_);
  StartTunnel();
  ASSERT_TRUE(RunShell("ssh " + sshd.SshOptions(listen_port_) + " root@127.0.0.1 cat " + dir_.File("big") + " > " +
                           dir_.File("big.down"),
                       seconds(120)));
  EXPECT_TRUE(testing::ReadWholeFile(dir_.File("big")) == testing::ReadWholeFile(dir_.File("big.down")));
  ASSERT_TRUE(RunShell("scp -q " + sshd.ScpOptions(listen_port_) + " " + dir_.File("big") + " root@127.0.0.1:" +
                           dir_.File("big.up"),
                       seconds(120)));
  EXPECT_TRUE(testing::ReadWholeFile(dir_.File("big")) == testing::ReadWholeFile(dir_.File("big.up")));
}

TEST_P(ProxyInteropTest, Iperf3CompletesBothDirections) {
  OutsideProgram server({"iperf3", "-s", "-B", "127.0.0.1", "-p", T()});
  ASSERT_TRUE(server.WaitForTcpListen(target_port_));
  StartTunnel();
  EXPECT_TRUE(RunShell("iperf3 -c 127.0.0.1 -p " + L() + " -t 5", seconds(60)));
  EXPECT_TRUE(RunShell("iperf3 -c 127.0.0.1 -p " + L() + " -t 5 -R", seconds(60)));
}

// nc -N shuts its sending side down after the request; the target answers only after that end.
TEST_P(ProxyInteropTest, NcHalfCloseGetsTheWholeReplyOfATargetThatAnswersAfterItsEnd) {
  const uint64_t reply = (4u << 20) + 3;
  testing::WriteSizedFile(dir_.File("request"), 100000);
  testing::WriteSizedFile(dir_.File("reply"), reply);
  testing::BulkTarget target(testing::BulkTarget::AfterEnd, reply);
  target_port_override_ = target.port();
  StartTunnel();
  ASSERT_TRUE(RunShell("nc -N 127.0.0.1 " + L() + " < " + dir_.File("request") + " > " + dir_.File("got"), seconds(60)));
  EXPECT_TRUE(testing::ReadWholeFile(dir_.File("reply")) == testing::ReadWholeFile(dir_.File("got")));
  ASSERT_TRUE(target.WaitReceived(1, seconds(20)));
  EXPECT_EQ(testing::PatternDigest(100000), target.received()[0]);
}

TEST_P(ProxyInteropTest, ATargetThatGreetsFirstReachesAClientThatSendsNothing) {
  testing::BulkTarget banner(testing::BulkTarget::Banner);
  target_port_override_ = banner.port();
  StartTunnel();
  const int fd = testing::ConnectLoopback(listen_port_);
  ASSERT_GE(fd, 0);
  const std::string expected = testing::BulkTarget::kBanner;
  std::string got(expected.size(), '\0');
  size_t have = 0;
  EXPECT_TRUE(testing::WaitUntil([&] {
    const ssize_t n = ::recv(fd, &got[have], got.size() - have, MSG_DONTWAIT);
    if (n > 0) have += static_cast<size_t>(n);
    return have == got.size();
  }, seconds(5)));
  EXPECT_EQ(expected, got.substr(0, have));
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(RpcKinds, ProxyInteropTest, ::testing::Values(Rpc::Tcp, Rpc::Unix),
                         [](const ::testing::TestParamInfo<Rpc>& info) {
                           return info.param == Rpc::Tcp ? std::string("Tcp") : std::string("Unix");
                         });

}  // namespace
}  // namespace proxy
}  // namespace kova

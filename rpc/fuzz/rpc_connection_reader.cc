// Fuzz entry point: bytes a peer sends to an accepted RPC connection, over the in-memory net
// connection, with the fake transport (a registered service, forwarding on with a scripted
// forwarder), fake channels that hold what they receive, manual timers and a loop run step by
// step. After each input the connection closes and everything is destroyed: no crash, leak or
// undefined behaviour, a close reason the read loop can give (or none), and every held message
// dequeued brings the waiting count back to 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/fake_rpc_transport.h"

namespace {

#define FUZZ_ASSERT(condition)                                                     \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "rpc_connection_reader: %s (line %d)\n", #condition, __LINE__); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

bool ReadLoopReason(int reason) {
  return reason == kova::rpc::CLOSE_REASON_NETWORK_ERROR || reason == kova::rpc::CLOSE_REASON_PROTOCOL_ERROR ||
         reason == kova::rpc::CLOSE_REASON_CLOSED_BY_REMOTE || reason == kova::rpc::CLOSE_REASON_KEEPALIVE_ERROR ||
         reason == kova::rpc::CLOSE_REASON_VERSION_NOT_SUPPORTED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::rpc::library_log_level.store(0);
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::testing::ManualTimerFactory timers;
  std::vector<int> reasons;
  {
    auto transport = boost::make_shared<kova::testing::FakeRpcTransport>();
    transport->registry().AddService("echo");
    transport->AddLocalId("fuzz-id");
    transport->SetForwarding(true);
    auto factory = boost::make_shared<kova::testing::FakeChannelFactory>();
    kova::testing::MemoryConnectionPair pair = kova::testing::MakeMemoryConnectionPair(dispatcher);
    auto connection = boost::make_shared<kova::rpc::RpcConnection>(
        2, factory, boost::weak_ptr<kova::rpc::Transport>(transport), pair.server, kova::net::Endpoint("unix:///fuzz"),
        kova::rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED, kova::rpc::RpcConnectionOptions(),
        boost::shared_ptr<kova::rpc::RpcMetrics>(), dispatcher, dispatcher, timers, false, true);
    connection->RegisterOnClose([&reasons](kova::rpc::CloseReason reason) { reasons.push_back(reason); });
    connection->Accept([](const boost::system::error_code&) {});
    connection->SecretStart({"fuzz-id"});

    // A forwarder is ready for the first open that the connection cannot serve.
    auto forwarder = boost::make_shared<kova::testing::FakeStreamForwarder>(boost::uuids::uuid(),
                                                                           kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
    transport->remote().ScriptForwarder(forwarder);

    boost::intrusive_ptr<kova::SharedBuffer> input(new kova::SharedBuffer(data, size));
    pair.client->Write(input, [](const boost::system::error_code&, size_t) {});
    boost::intrusive_ptr<kova::SharedBuffer> sink(new kova::SharedBuffer());
    sink->resize(65536);
    std::function<void()> drain = [&] {
      pair.client->ReadSome(sink, [&](const boost::system::error_code& ec, size_t) {
        if (!ec) drain();
      });
    };
    drain();
    for (int step = 0; step < 64 && kova::testing::DrainLoop(io) != 0; ++step) {
      timers.Advance(std::chrono::seconds(1));
    }
    pair.client->Close(kova::net::CloseReason::ByUser);
    kova::testing::DrainLoop(io);
    for (const auto& channel : factory->channels()) channel->DequeueAndConsume(static_cast<size_t>(-1));
    kova::testing::DrainLoop(io);
    FUZZ_ASSERT(connection->rx_queued() == 0);
    FUZZ_ASSERT(reasons.size() <= 1);
    if (!reasons.empty()) FUZZ_ASSERT(ReadLoopReason(reasons[0]));
    connection->Close(kova::rpc::CLOSE_REASON_SHUTDOWN);
    kova::testing::DrainLoop(io);
    FUZZ_ASSERT(reasons.size() <= 2);
  }
  kova::testing::DrainLoop(io);
  return 0;
}

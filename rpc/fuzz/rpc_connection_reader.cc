// Fuzz entry point: bytes a peer sends to an accepted RPC connection, over the in-memory net
// connection (cut into pieces the input chooses), with the fake transport (a registered service,
// forwarding on with a scripted forwarder), fake channels that hold what they receive, manual
// timers and a loop run step by step; frames a forwarder leg hands to the connection wait in its
// queues meanwhile. After each input the connection closes and everything is destroyed: no crash,
// leak or undefined behaviour, a close reason the read loop can give (or none), every held message
// dequeued brings the waiting count back to 0, and every frame handed between the connection and a
// fake (the forwarder's Send one way, the connection's Send the other) was released exactly once,
// counted by the release watch rather than left to the leak check.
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
#include "testing/fuzz/fuzz_check.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/release_watch.h"

KOVA_TESTING_WATCH_RELEASES()

namespace {

using kova::testing::ReleaseWatch;

// Watches a frame handed across; a frame handed again while still alive is a fault.
void WatchHanded(const kova::rpc::RpcFrame* frame, size_t& watched) {
  const ReleaseWatch::Result result = ReleaseWatch::Watch(frame);
  KOVA_FUZZ_CHECK(result != ReleaseWatch::Result::kAlreadyWatched);
  if (result == ReleaseWatch::Result::kWatched) ++watched;
}

// A forwarder that watches every frame the connection hands it.
class CountingForwarder : public kova::testing::FakeStreamForwarder {
 public:
  explicit CountingForwarder(size_t& watched)
      : FakeStreamForwarder(boost::uuids::uuid(), kova::rpc::RPC_STREAM_PRIORITY_NORMAL), watched_(watched) {}
  bool Send(const boost::intrusive_ptr<kova::rpc::RpcFrame>& frame, kova::rpc::RpcConnection& from,
            bool open) override {
    if (frame) WatchHanded(frame.get(), watched_);
    return FakeStreamForwarder::Send(frame, from, open);
  }

 private:
  size_t& watched_;
};

// A frame of a forwarded stream, as the other leg would hand it to this connection.
boost::intrusive_ptr<kova::rpc::RpcFrame> LegFrame(uint8_t fill) {
  kova::rpc::KovaRpcMessage message;
  boost::uuids::uuid id = boost::uuids::uuid();
  id.data[15] = fill;
  message.set_stream_id(id);
  const uint8_t bytes[8] = {fill, fill, fill, fill, fill, fill, fill, fill};
  message.set_payload(boost::intrusive_ptr<kova::SharedBuffer>(new kova::SharedBuffer(bytes, sizeof(bytes))));
  return message.Serialize(kova::rpc::RpcFrame::FORMAT_TENTATIVE);
}

// Where the input is cut on its way in, chosen by the input itself (FNV-1a of its bytes): most
// inputs reach the connection in pieces of 1 to 512 bytes, read in pieces of up to 64, so
// frames split at every point meet the read loop; the rest arrive in one piece.
struct Cuts {
  size_t write_chunk = 0;
  size_t read_chunk = 0;
};
Cuts CutsFor(const uint8_t* data, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  Cuts cuts;
  if ((hash & 3) != 0) cuts.write_chunk = 1 + (hash >> 2) % 512;
  if (((hash >> 12) & 3) != 0) cuts.read_chunk = 1 + (hash >> 14) % 64;
  return cuts;
}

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
  ReleaseWatch::Reset();
  size_t watched = 0;
  {
    auto transport = boost::make_shared<kova::testing::FakeRpcTransport>();
    transport->registry().AddService("echo");
    transport->AddLocalId("fuzz-id");
    transport->SetForwarding(true);
    auto factory = boost::make_shared<kova::testing::FakeChannelFactory>();
    const Cuts cuts = CutsFor(data, size);
    kova::testing::MemoryFaults peer;
    peer.write_chunk = cuts.write_chunk;
    kova::testing::MemoryFaults server;
    server.read_chunk = cuts.read_chunk;
    kova::testing::MemoryConnectionPair pair = kova::testing::MakeMemoryConnectionPair(dispatcher, peer, server);
    auto connection = boost::make_shared<kova::rpc::RpcConnection>(
        2, factory, boost::weak_ptr<kova::rpc::Transport>(transport), pair.server, kova::net::Endpoint("unix:///fuzz"),
        kova::rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED, kova::rpc::RpcConnectionOptions(),
        boost::shared_ptr<kova::rpc::RpcMetrics>(), dispatcher, dispatcher, timers, false, true);
    connection->RegisterOnClose([&reasons](kova::rpc::CloseReason reason) { reasons.push_back(reason); });
    connection->Accept([](const boost::system::error_code&) {});
    connection->SecretStart({"fuzz-id"});

    // A forwarder is ready for the first open that the connection cannot serve.
    auto forwarder = boost::make_shared<CountingForwarder>(watched);
    transport->remote().ScriptForwarder(forwarder);
    // The other leg's frames, one of each priority, the low one droppable.
    const kova::rpc::RpcStreamPriority priorities[] = {
        kova::rpc::RPC_STREAM_PRIORITY_LOW, kova::rpc::RPC_STREAM_PRIORITY_NORMAL, kova::rpc::RPC_STREAM_PRIORITY_HIGH,
        kova::rpc::RPC_STREAM_PRIORITY_QUILLON};
    auto hand_leg_frames = [&](uint8_t fill) {
      for (auto priority : priorities) {
        boost::intrusive_ptr<kova::rpc::RpcFrame> frame = LegFrame(fill++);
        KOVA_FUZZ_CHECK(frame);
        WatchHanded(frame.get(), watched);
        connection->Send(frame, priority, priority == kova::rpc::RPC_STREAM_PRIORITY_LOW);
      }
    };
    hand_leg_frames(1);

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
    hand_leg_frames(11);  // queued, or refused once the connection has closed
    pair.client->Close(kova::net::CloseReason::ByUser);
    kova::testing::DrainLoop(io);
    for (const auto& channel : factory->channels()) channel->DequeueAndConsume(static_cast<size_t>(-1));
    kova::testing::DrainLoop(io);
    KOVA_FUZZ_CHECK(connection->rx_queued() == 0);
    KOVA_FUZZ_CHECK(reasons.size() <= 1);
    if (!reasons.empty()) KOVA_FUZZ_CHECK(ReadLoopReason(reasons[0]));
    connection->Close(kova::rpc::CLOSE_REASON_SHUTDOWN);
    kova::testing::DrainLoop(io);
    KOVA_FUZZ_CHECK(reasons.size() <= 2);
  }
  kova::testing::DrainLoop(io);
  KOVA_FUZZ_CHECK(ReleaseWatch::alive() == 0);
  KOVA_FUZZ_CHECK(ReleaseWatch::released() == watched);
  return 0;
}

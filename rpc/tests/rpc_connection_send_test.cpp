// RpcConnection send path over the in-memory connection, on a loop the test steps: write
// failures and their close reasons, max_receive_window dropping only droppable frames, a legacy
// frame leaving a version-2 connection as version 2, over-size parts and unknown priorities, and
// queued frames released once when the connection closes and goes; and the order of Close's
// last steps, which this connection shows at once (it closes synchronously).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/log.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/log_capture.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/release_watch.h"

KOVA_TESTING_WATCH_RELEASES()

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::DrainLoop;
using kova::testing::MemoryFaults;

struct MemorySide {
  // Without `start` the connection only accepts: it can send (negotiating) but does not read.
  explicit MemorySide(const MemoryFaults& server_faults = MemoryFaults(), const RpcConnectionOptions& options = Quiet(),
                      bool start = true)
      : dispatcher(io), pair(kova::testing::MakeMemoryConnectionPair(dispatcher, MemoryFaults(), server_faults)) {
    connection = boost::make_shared<RpcConnection>(
        2, factory, boost::weak_ptr<Transport>(transport), pair.server, net::Endpoint("unix:///memory"),
        RpcConnection::CONNECTION_TYPE_ACCEPTED, options, boost::shared_ptr<RpcMetrics>(), dispatcher, dispatcher,
        timers, false, false);
    connection->RegisterOnClose(closed.Handler());
    connection->Accept([](const boost::system::error_code&) {});
    if (start) connection->SecretStart({"memory-id"});
    Read();
  }
  ~MemorySide() {
    pair.server->SetHoldCompletions(false);  // a held completion keeps the connection alive
    connection->Close(CLOSE_REASON_SHUTDOWN);
    DrainLoop(io);
  }
  void Read() {
    sink->resize(65536);
    pair.client->ReadSome(sink, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      received.append(reinterpret_cast<const char*>(sink->data()), n);
      Read();
    });
  }
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher;
  kova::testing::ManualTimerFactory timers;
  kova::testing::MemoryConnectionPair pair;
  boost::shared_ptr<kova::testing::FakeRpcTransport> transport = boost::make_shared<kova::testing::FakeRpcTransport>();
  boost::shared_ptr<kova::testing::FakeChannelFactory> factory = boost::make_shared<kova::testing::FakeChannelFactory>();
  boost::shared_ptr<RpcConnection> connection;
  kova::testing::CloseRecorder closed;
  boost::intrusive_ptr<SharedBuffer> sink{new SharedBuffer()};
  std::string received;
};

// A tentative frame of exactly `bytes` bytes (its payload filled with `fill`).
boost::intrusive_ptr<RpcFrame> FrameOfSize(size_t bytes, char fill) {
  const size_t overhead = PayloadMessage(NewId(), 1000).Serialize(RpcFrame::FORMAT_TENTATIVE)->size() - 1000;
  boost::intrusive_ptr<RpcFrame> frame = PayloadMessage(NewId(), bytes - overhead, fill).Serialize(RpcFrame::FORMAT_TENTATIVE);
  EXPECT_EQ(frame->size(), bytes);
  return frame;
}

// The send path's per-frame lines in the order logged: 'S' for "Sending KovaRpcMessage", 'W'
// for a write completion; and the byte counts of the completions.
struct SendLines {
  std::string order;
  std::vector<size_t> completed;
};
SendLines ReadSendLines(const kova::testing::LogCapture& capture) {
  SendLines lines;
  const std::string written = "bytes_written: ";
  for (const auto& logged : capture.Messages()) {
    if (logged.text.find("Sending KovaRpcMessage") != std::string::npos) lines.order += 'S';
    const size_t at = logged.text.find(written);
    if (logged.text.find("WriteCallback(status: ") != std::string::npos && at != std::string::npos) {
      lines.order += 'W';
      lines.completed.push_back(std::stoul(logged.text.substr(at + written.size())));
    }
  }
  return lines;
}

// Releases the held write completions of `side` one at a time; the bytes of each write that
// followed, in order.
std::vector<size_t> StepWrites(MemorySide& side) {
  std::vector<size_t> writes;
  size_t before = side.pair.server->BytesWritten();
  while (side.pair.server->ReleaseHeld() > 0) {
    DrainLoop(side.io);
    const size_t now = side.pair.server->BytesWritten();
    if (now != before) writes.push_back(now - before);
    before = now;
  }
  return writes;
}

// Frames queued behind a write leave in one write per batch: at most 16 frames and 64 KiB, a
// frame larger than that alone, the order kept, every byte once also when the fake cuts each
// write into short pieces. Every frame still has its own "Sending" line and write completion
// line with its size; a batch's "Sending" lines come before its completion lines.
TEST(RpcConnectionSendPathTest, QueuedFramesLeaveInBoundedGatheredWrites) {
  const struct {
    const char* name;
    std::vector<size_t> frames;   // frame sizes in bytes, queued behind the settings write
    std::vector<size_t> batches;  // frames per write that follows
    size_t write_chunk;
  } cases[] = {
      {"five small frames in one write", std::vector<size_t>(5, 60), {5}, 0},
      {"sixteen frames fill a batch", std::vector<size_t>(17, 60), {16, 1}, 0},
      {"forty frames", std::vector<size_t>(40, 60), {16, 16, 8}, 0},
      {"exactly 64 KiB go together", {32768, 32768}, {2}, 0},
      {"one byte over 64 KiB splits", {32768, 32769}, {1, 1}, 0},
      {"three frames of 30000 bytes", {30000, 30000, 30000}, {2, 1}, 0},
      {"a frame over the bound goes alone", {100, 70000, 100, 100}, {1, 1, 2}, 0},
      {"writes cut into 7-byte pieces", std::vector<size_t>(20, 60), {16, 4}, 7},
      {"large writes cut into 1000-byte pieces", {30000, 30000, 30000, 200}, {2, 2}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFaults faults;
    faults.hold_completions = true;  // the settings write stays in flight, so the frames queue
    faults.write_chunk = c.write_chunk;
    MemorySide side(faults);
    DrainLoop(side.io);
    ASSERT_EQ(side.pair.server->Writes(), 1);
    const size_t settings_bytes = side.pair.server->BytesWritten();
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    std::vector<boost::intrusive_ptr<RpcFrame>> sent;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      sent.push_back(FrameOfSize(c.frames[i], static_cast<char>('a' + i % 26)));
      ASSERT_EQ(side.connection->Send(sent.back(), RPC_STREAM_PRIORITY_NORMAL, false).code, Status::SUCCESS);
    }
    const std::vector<size_t> writes = StepWrites(side);

    std::vector<size_t> expected_writes;
    std::string expected_order = "W";  // the settings write completes first
    size_t next = 0;
    for (size_t count : c.batches) {
      size_t bytes = 0;
      for (size_t i = 0; i < count; ++i) bytes += c.frames[next++];
      expected_writes.push_back(bytes);
      expected_order += std::string(count, 'S') + std::string(count, 'W');
    }
    EXPECT_EQ(writes, expected_writes);
    EXPECT_EQ(side.pair.server->Writes(), static_cast<int>(1 + c.batches.size()));
    const SendLines lines = ReadSendLines(capture);
    EXPECT_EQ(lines.order, expected_order);
    std::vector<size_t> completed = {settings_bytes};
    completed.insert(completed.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(lines.completed, completed);

    const auto frames = kova::testing::DecodeFrames(side.received);
    ASSERT_EQ(frames.size(), 1 + c.frames.size());
    size_t total = settings_bytes;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(frames[1 + i].message.stream_id(), sent[i]->GetStreamId()) << "frame " << i;
      EXPECT_EQ(frames[1 + i].payload, std::string(frames[1 + i].payload.size(), static_cast<char>('a' + i % 26)));
      total += c.frames[i];
    }
    EXPECT_EQ(side.received.size(), total);
  }
}

// A frame of any higher priority sent while a full batch of low ones is being written leaves
// first in the next batch, before the low frames queued earlier.
TEST(RpcConnectionSendPathTest, HigherPriorityFrameQueuedBehindAFullBatchLeadsTheNext) {
  for (RpcStreamPriority late : {RPC_STREAM_PRIORITY_NORMAL, RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON}) {
    SCOPED_TRACE(static_cast<int>(late));
    MemoryFaults faults;
    faults.hold_completions = true;
    MemorySide side(faults);
    DrainLoop(side.io);
    std::vector<boost::uuids::uuid> low;
    for (int i = 0; i < 20; ++i) {
      auto frame = FrameOfSize(60, 'l');
      low.push_back(frame->GetStreamId());
      ASSERT_EQ(side.connection->Send(frame, RPC_STREAM_PRIORITY_LOW, false).code, Status::SUCCESS);
    }
    ASSERT_EQ(side.pair.server->ReleaseHeld(), 1u);  // the settings write: the first batch starts
    DrainLoop(side.io);
    ASSERT_EQ(side.pair.server->Writes(), 2);
    EXPECT_EQ(side.connection->EgressQueueSize(), 4u);
    auto urgent = FrameOfSize(60, 'h');
    ASSERT_EQ(side.connection->Send(urgent, late, false).code, Status::SUCCESS);
    EXPECT_EQ(StepWrites(side), (std::vector<size_t>{5 * 60}));

    std::vector<boost::uuids::uuid> expected(low.begin(), low.begin() + 16);
    expected.push_back(urgent->GetStreamId());
    expected.insert(expected.end(), low.begin() + 16, low.end());
    std::vector<boost::uuids::uuid> order;
    const auto frames = kova::testing::DecodeFrames(side.received);
    for (size_t i = 1; i < frames.size(); ++i) order.push_back(frames[i].message.stream_id());
    EXPECT_EQ(order, expected);
  }
}

// A batch whose write fails outright or part way closes the connection once, with one
// warning; each frame of it gets its completion line with the bytes of it that left.
TEST(RpcConnectionSendPathTest, FailedBatchWriteClosesOnce) {
  const struct {
    const char* name;
    int fail_write_at;
    size_t drop_after_bytes;
    std::vector<size_t> completed;  // per frame of the batch
  } cases[] = {{"write fails", 1, 0, {0, 0, 0, 0}}, {"link drops in the second frame", 0, 100 + 50, {100, 50, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFaults faults;
    faults.fail_write_at = c.fail_write_at;
    faults.drop_after_bytes = c.drop_after_bytes;
    // No settings and no read in flight: the frames are the only write.
    MemorySide side(faults, Quiet(), false);
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(side.connection->Send(FrameOfSize(100, 'f'), RPC_STREAM_PRIORITY_NORMAL, false).code,
                Status::SUCCESS);
    }
    DrainLoop(side.io);
    EXPECT_EQ(side.pair.server->Writes(), 1);
    EXPECT_EQ(side.closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_NETWORK_ERROR});
    EXPECT_EQ(capture.CountText("WriteCallback - closing connection"), 1u);
    const auto logged = capture.FindText("WriteCallback - closing connection");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, log_level::kWarning);
    EXPECT_EQ(ReadSendLines(capture).completed, c.completed);
  }
}

// Closing while a batch is being written writes nothing more; the batch's completion, coming
// after the close, is ignored.
TEST(RpcConnectionSendPathTest, CloseWhileABatchIsInFlightWritesNothingMore) {
  MemoryFaults faults;
  faults.hold_completions = true;
  MemorySide side(faults);
  DrainLoop(side.io);
  for (int i = 0; i < 20; ++i) side.connection->Send(FrameOfSize(60, 'c'), RPC_STREAM_PRIORITY_NORMAL, false);
  ASSERT_EQ(side.pair.server->ReleaseHeld(), 1u);
  DrainLoop(side.io);
  ASSERT_EQ(side.pair.server->Writes(), 2);
  kova::testing::LogCapture capture;
  side.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
  StepWrites(side);
  EXPECT_EQ(side.pair.server->Writes(), 2);
  EXPECT_EQ(side.closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER});
  EXPECT_EQ(kova::testing::DecodeFrames(side.received).size(), 1u + 16u);
}

TEST(RpcConnectionSendPathTest, FailedWriteClosesWithClosedByRemoteAtEndOfStreamElseNetworkError) {
  const struct {
    boost::system::error_code error;
    CloseReason reason;
    int level;  // end of stream is routine, any other failure a warning
  } cases[] = {{boost::asio::error::eof, CLOSE_REASON_CLOSED_BY_REMOTE, log_level::kDebug},
               {boost::asio::error::connection_reset, CLOSE_REASON_NETWORK_ERROR, log_level::kWarning}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    MemoryFaults faults;
    faults.fail_write_at = 1;
    faults.write_error = c.error;
    // No read in flight, whose failure would close first.
    MemorySide side(faults, Quiet(), false);
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    KovaRpcMessage message = PayloadMessage(NewId(), 4);
    EXPECT_EQ(side.connection->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    DrainLoop(side.io);
    EXPECT_EQ(side.closed.reasons(), std::vector<CloseReason>{c.reason});
    const auto logged = capture.FindText("WriteCallback - closing connection");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, c.level);
    EXPECT_NE(logged->text.find(std::to_string(c.error.value())), std::string::npos) << logged->text;
  }
}

TEST(RpcConnectionSendPathTest, MaxReceiveWindowDropsOnlyDroppableFrames) {
  RpcConnectionOptions options = Quiet();
  options.max_receive_window = 5;
  MemoryFaults faults;
  faults.hold_completions = true;  // the settings write stays in flight
  MemorySide side(faults, options);
  DrainLoop(side.io);
  const boost::uuids::uuid id = NewId();
  auto frame = PayloadMessage(id, 3).Serialize(RpcFrame::FORMAT_TENTATIVE);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(side.connection->Send(frame, RPC_STREAM_PRIORITY_NORMAL, true).code, 0);
  EXPECT_EQ(side.connection->EgressQueueSize(), 5u);
  EXPECT_EQ(side.connection->Send(frame, RPC_STREAM_PRIORITY_NORMAL, true).code, Status::COMMUNICATION_ERROR);
  EXPECT_EQ(side.connection->tx_dropped(), 1u);
  EXPECT_EQ(side.connection->Send(frame, RPC_STREAM_PRIORITY_NORMAL, false).code, Status::SUCCESS);
  EXPECT_EQ(side.connection->EgressQueueSize(), 6u);
  side.pair.server->SetHoldCompletions(false);
  DrainLoop(side.io);
  EXPECT_EQ(side.connection->EgressQueueSize(), 0u);
  EXPECT_EQ(kova::testing::DecodeFrames(side.received).size(), 7u);  // settings and six frames
}

TEST(RpcConnectionSendPathTest, LegacyFrameLeavesAVersionTwoConnectionAsVersionTwo) {
  MemorySide side;
  side.pair.client->Write(boost::intrusive_ptr<SharedBuffer>(new SharedBuffer(std::vector<uint8_t>(
                              [] {
                                const std::string bytes = kova::testing::MessageBytes(PeerSettings());
                                return std::vector<uint8_t>(bytes.begin(), bytes.end());
                              }()))),
                          [](const boost::system::error_code&, size_t) {});
  DrainLoop(side.io);
  ASSERT_EQ(side.connection->frame_format(), RpcFrame::FORMAT_VERSION2);
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage message = PayloadMessage(id, 10, 'q');
  message.set_call_id(5);
  message.mutable_stream_control()->set_service("svc");
  EXPECT_EQ(side.connection->Send(message.Serialize(RpcFrame::FORMAT_LEGACY), RPC_STREAM_PRIORITY_HIGH, false).code,
            Status::SUCCESS);
  DrainLoop(side.io);
  const auto frames = kova::testing::DecodeFrames(side.received);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first_byte & 0x8F, 0x01);
  EXPECT_EQ(frames[1].message.stream_id(), id);
  EXPECT_EQ(frames[1].message.service(), "svc");
  EXPECT_EQ(frames[1].message.call_id(), 5u);
  EXPECT_EQ(frames[1].payload, std::string(10, 'q'));
}

TEST(RpcConnectionSendPathTest, QueueWarningsEveryFiftyMessagesAndEveryTenThousandFramesWithCooldown) {
  MemoryFaults faults;
  faults.hold_completions = true;
  RpcConnectionOptions options = Quiet();
  options.negotiation_timeout = 0;  // only the cool-down runs on the manual clock
  MemorySide side(faults, options);
  DrainLoop(side.io);
  kova::testing::LogCapture capture(log_level::kDebug);
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  const boost::uuids::uuid id = NewId();
  for (int i = 0; i < 100; ++i) {
    KovaRpcMessage message = PayloadMessage(id, 1);
    side.connection->Send(message, RPC_STREAM_PRIORITY_LOW);
  }
  EXPECT_EQ(capture.CountText("KovaRpc txQueue size reached 50. "), 1u);
  EXPECT_EQ(capture.CountText("KovaRpc txQueue size reached 100. "), 1u);
  auto frame = PayloadMessage(id, 1).Serialize(RpcFrame::FORMAT_TENTATIVE);
  auto send_frames = [&](int n) {
    for (int i = 0; i < n; ++i) side.connection->Send(frame, RPC_STREAM_PRIORITY_LOW, false);
  };
  send_frames(10000 - 100);
  EXPECT_EQ(capture.CountText("KovaRpc txQueue size reached 10000."), 1u);
  EXPECT_EQ(capture.CountText("Messages dropped 0"), 1u);
  send_frames(10000);
  EXPECT_EQ(capture.CountText("KovaRpc txQueue size reached 20000."), 0u);  // cooling down
  side.timers.Advance(std::chrono::seconds(60));
  send_frames(10000);
  EXPECT_EQ(capture.CountText("KovaRpc txQueue size reached 30000."), 1u);
}

TEST(RpcConnectionSendPathTest, OverSizePartsGiveInternalWithTheMessageInTheLineAndQueueNothing) {
  MemorySide side;
  DrainLoop(side.io);
  const size_t written = side.received.size();
  KovaRpcMessage control = PayloadMessage(NewId(), 1);
  control.mutable_stream_control()->set_service(std::string(300, 's'));
  KovaRpcMessage payload = PayloadMessage(NewId(), KovaRpcMessage::kMaxPayloadSize + 1);
  const struct {
    const char* name;
    KovaRpcMessage* message;
  } cases[] = {{"stream control over 255 bytes", &control}, {"payload over 64 MiB", &payload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova::testing::LogCapture capture;
    EXPECT_EQ(side.connection->Send(*c.message, RPC_STREAM_PRIORITY_NORMAL).code, Status::INTERNAL);
    const auto logged = capture.FindTag("errorCode:RPC20");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, log_level::kError);
    EXPECT_NE(logged->text.find("Failed to serialize rpc message\nstream_id: " +
                                boost::uuids::to_string(c.message->stream_id()) + "\nstream_control: "),
              std::string::npos);
    EXPECT_EQ(side.connection->EgressQueueSize(), 0u);
  }
  DrainLoop(side.io);
  EXPECT_EQ(side.received.size(), written);
}

// Outside the four priorities the transmit queue's rule applies (the last queue, an error line;
// a debug build stops at its assertion), and nothing else is harmed.
TEST(RpcConnectionSendPathTest, UnknownPriorityTakesTheQueuesRule) {
  MemoryFaults faults;
  faults.hold_completions = true;  // the settings write stays in flight, so the frame queues
  MemorySide side(faults);
  DrainLoop(side.io);
  kova::testing::LogCapture capture;
  KovaRpcMessage message = PayloadMessage(NewId(), 5, 'u');
  EXPECT_DEBUG_DEATH(
      {
        EXPECT_EQ(side.connection->Send(message, static_cast<RpcStreamPriority>(99)).code, Status::SUCCESS);
      },
      "unknown priority");
#ifdef NDEBUG
  const auto logged = capture.FindText("SrrQueue: push with unknown priority 99");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, log_level::kError);
  side.pair.server->SetHoldCompletions(false);
  DrainLoop(side.io);
  const auto frames = kova::testing::DecodeFrames(side.received);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].message.stream_id(), message.stream_id());
  EXPECT_EQ(frames[1].payload, std::string(5, 'u'));
#endif
}

// Frames a forwarder leg hands over and that are still queued when the connection closes are
// released once, when it closes or when it goes, and none is written after the close.
TEST(RpcConnectionSendPathTest, QueuedFramesAreReleasedOnceAndNotWrittenAfterTheClose) {
  using kova::testing::ReleaseWatch;
  ReleaseWatch::Reset();
  size_t watched = 0;
  {
    MemoryFaults faults;
    faults.hold_completions = true;
    MemorySide side(faults);
    DrainLoop(side.io);
    const RpcStreamPriority priorities[] = {RPC_STREAM_PRIORITY_LOW, RPC_STREAM_PRIORITY_NORMAL,
                                            RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON};
    for (int i = 0; i < 8; ++i) {
      boost::intrusive_ptr<RpcFrame> frame = PayloadMessage(NewId(), 4).Serialize(RpcFrame::FORMAT_TENTATIVE);
      ASSERT_EQ(ReleaseWatch::Watch(frame.get()), ReleaseWatch::Result::kWatched);
      ++watched;
      ASSERT_EQ(side.connection->Send(frame, priorities[i % 4], false).code, Status::SUCCESS);
    }
    EXPECT_EQ(side.connection->EgressQueueSize(), 8u);
    EXPECT_EQ(ReleaseWatch::alive(), 8u);
    side.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
    side.pair.server->SetHoldCompletions(false);
    DrainLoop(side.io);
    // Only the settings reached the peer.
    EXPECT_EQ(kova::testing::DecodeFrames(side.received).size(), 1u);
  }
  EXPECT_EQ(ReleaseWatch::alive(), 0u);
  EXPECT_EQ(ReleaseWatch::released(), watched);
}

// Forwarders, transport, channels and net connection are done with before the pending
// negotiation callback hears ENOTCONN of the generic category, and that before the handler.
TEST(RpcConnectionSendPathTest, CloseEndsWithTheNetConnectionThenTheNegotiationCallbackThenTheHandler) {
  MemorySide side;
  DrainLoop(side.io);
  auto channel = boost::make_shared<kova::testing::FakeRpcChannel>(NewId(), side.connection);
  ASSERT_TRUE(side.connection->RegisterChannel(channel));
  auto forwarder = boost::make_shared<kova::testing::FakeStreamForwarder>(NewId(), RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(side.connection->AddForwarder(forwarder->stream_id(), forwarder));
  std::vector<std::string> order;
  auto done = [&] {
    return std::string(side.pair.server->IsActive() ? "net open" : "net closed") + ", channel " +
           std::to_string(channel->CountCalls("Close(0,5)")) + ", unregistered " +
           std::to_string(side.transport->unregister_calls()) + ", forwarder released " +
           std::to_string(side.transport->remote().releases().size());
  };
  side.connection->Accept([&](const boost::system::error_code& ec) {
    order.push_back(std::string("negotiated ") + ec.category().name() + " " + std::to_string(ec.value()) + ": " +
                    done());
  });
  ASSERT_TRUE(side.connection->RegisterOnClose(boost::function<void(CloseReason)>()));
  ASSERT_TRUE(side.connection->RegisterOnClose(
      [&](CloseReason reason) { order.push_back("on_close " + std::to_string(reason) + ": " + done()); }));
  side.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
  const std::string all = "net closed, channel 1, unregistered 1, forwarder released 1";
  EXPECT_EQ(order, (std::vector<std::string>{"negotiated generic " + std::to_string(ENOTCONN) + ": " + all,
                                             "on_close 5: " + all}));
}

}  // namespace
}  // namespace rpc
}  // namespace kova

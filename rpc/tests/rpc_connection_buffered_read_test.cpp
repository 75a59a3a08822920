// RpcConnection read loop over the in-memory connection, on loops the test steps: frames that
// arrive together are cut out of one read, in order, whatever way the stream is split; a frame
// larger than the read buffer; a refused frame in a batch ends it; a gone transport or a closed
// connection leaves the rest; the pause at 2000 waiting messages and the watcher's pending
// verdict leave buffered frames alone until they end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rpc/log.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/net/memory_connection.h"
#include "testing/rpc/raw_rpc_peer.h"
#include "testing/rpc/transport_doubles.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::DrainLoop;
using kova::testing::MemoryConnection;
using kova::testing::MemoryFaults;
using kova::testing::MessageBytes;

// The memory end, seen by the RPC connection with a peer certificate, so a watcher is asked.
class CertifiedConnection : public net::Connection {
 public:
  // `inner` is read in the initializer list, so it must not be null. The base takes over its id
  // and priority, which keeps the wrapper's identity the same as that of the end it wraps.
  explicit CertifiedConnection(const boost::shared_ptr<MemoryConnection>& inner)
      : net::Connection(inner->id, inner->priority), inner_(inner) {}
  // The handler goes straight to the inner connection because CloseImpl closes that one; a handler
  // kept in this base would miss closes that start below the wrapper.
  void SetOnClose(const CloseHandler& handler) override { inner_->SetOnClose(handler); }
  boost::shared_ptr<net::StreamSocket> Socket() const override { return inner_->Socket(); }
  net::Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return inner_->RemoteEndpoint(); }
  // Here the wrapper departs from the inner connection: it reports a peer certificate, while the
  // two chain getters below report none.
  net::PeerAuthentication GetRemoteAuthentication() const override {
    return net::PeerAuthentication(kova::testing::SomePeerCertificate());
  }
  STACK_OF(X509) * GetRemoteCertChain() const override { return nullptr; }
  boost::optional<std::string> GetRemotePemCertChain() const override { return boost::none; }
  bool IsActive() const override { return inner_->IsActive(); }
  net::ConnectionInfo GetInfo() const override { return inner_->GetInfo(); }

 protected:
  void ConnectImpl(const ConnectHandler& handler) override { inner_->Connect(handler); }
  void AcceptImpl() override { inner_->Accept(); }
  void CloseImpl(net::CloseReason reason) override { inner_->Close(reason); }
  void WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                 const IoHandler& handler) override {
    inner_->Write(buffer, region, handler);
  }
  // `complete` tells a read that must fill the region from one that takes what has arrived.
  // Mapping both to Read would leave the read loop waiting for a full buffer when a short batch
  // comes in.
  void ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, bool complete,
                const IoHandler& handler) override {
    if (complete) {
      inner_->Read(buffer, region, handler);
    } else {
      inner_->ReadSome(buffer, region, handler);
    }
  }
  void ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& streambuf, const std::string& delimiter,
                     const IoHandler& handler) override {
    inner_->ReadUntil(streambuf, delimiter, handler);
  }

 private:
  // Shared with the pair in Reader, so the tests can still count reads and hold completions on
  // `pair.server` while the RPC connection sees just the wrapper.
  const boost::shared_ptr<MemoryConnection> inner_;
};

// An accepted connection reading what the test writes from the peer end. Watcher tasks go to
// a user loop of their own, run only when the test drains it.
struct Reader {
  // Returns with the connection accepted and its first read waiting, so a test can write at once.
  // The settings exchange is still open then: `negotiated` stays 0 until the test sends
  // Settings().
  explicit Reader(const MemoryFaults& peer = MemoryFaults(), const MemoryFaults& server = MemoryFaults(),
                  bool certified = false)
      : dispatcher(io), user(user_io), pair(kova::testing::MakeMemoryConnectionPair(dispatcher, peer, server)) {
    // Registered before the connection starts, so the "echo" open that the tests send finds its
    // service.
    transport->registry().AddService("echo");
    boost::shared_ptr<net::Connection> net_connection = pair.server;
    if (certified) net_connection = boost::make_shared<CertifiedConnection>(pair.server);
    // The transport is passed as a weak pointer, which is what lets a test drop it under a live
    // connection with `transport.reset()`.
    connection = boost::make_shared<RpcConnection>(2, factory, boost::weak_ptr<Transport>(transport), net_connection,
                                                   net::Endpoint("unix:///memory"),
                                                   RpcConnection::CONNECTION_TYPE_ACCEPTED, Quiet(),
                                                   boost::shared_ptr<RpcMetrics>(), user, dispatcher, timers, false,
                                                   false);
    // Registered before Accept, so a close during the start would be recorded too.
    connection->RegisterOnClose(closed.Handler());
    // The callback captures `this` and counts successes alone; after a refused negotiation the
    // count stays 0.
    connection->Accept([this](const boost::system::error_code& error) {
      if (!error) ++negotiated;
    });
    connection->SecretStart({"memory-id"});
    DrainLoop(io);
  }
  // Closing first and draining afterwards lets the handlers still queued run while the members
  // they refer to exist. Tests that closed the connection themselves pass through here as well, so
  // a second Close has to be harmless.
  ~Reader() {
    connection->Close(CLOSE_REASON_SHUTDOWN);
    DrainLoop(io);
    DrainLoop(user_io);
  }
  // Runs the loop until nothing is ready, so the effects of the bytes can be checked right after
  // the call, without waiting. The write result is dropped because some batches make the other end
  // close.
  void Write(const std::string& bytes) {
    boost::intrusive_ptr<SharedBuffer> buffer(
        new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    pair.client->Write(buffer, [](const boost::system::error_code&, size_t) {});
    DrainLoop(io);
  }
  // Looks at the first channel alone, which is enough as the tests here open one stream. An empty
  // result can mean either no channel or a channel without messages; tests that care check
  // `channels()` too.
  std::vector<KovaRpcMessage> Received() const {
    const auto channels = factory->channels();
    return channels.empty() ? std::vector<KovaRpcMessage>() : channels.at(0)->received();
  }

  // The order of the members matters: the loops come before the dispatchers built on them, and
  // `dispatcher` before `pair`, which is made from it. Destruction runs the other way round, so
  // the loops go last.
  boost::asio::io_context io;
  boost::asio::io_context user_io;
  kova::AsioDispatcher dispatcher;
  kova::AsioDispatcher user;
  kova::testing::ManualTimerFactory timers;
  kova::testing::MemoryConnectionPair pair;
  boost::shared_ptr<kova::testing::FakeRpcTransport> transport = boost::make_shared<kova::testing::FakeRpcTransport>();
  boost::shared_ptr<kova::testing::FakeChannelFactory> factory = boost::make_shared<kova::testing::FakeChannelFactory>();
  boost::shared_ptr<RpcConnection> connection;
  kova::testing::CloseRecorder closed;
  int negotiated = 0;
};

// One id serves the whole file; the tests do not disturb one another because each Reader has its
// own connection and channel factory.
const boost::uuids::uuid kStream = NewId();

std::string Settings() { return MessageBytes(PeerSettings()); }
std::string Open() { return MessageBytes(OpenStream(kStream, "echo")); }

// Message `i` of the stream: its call id is i, its payload `size` bytes of one letter.
KovaRpcMessage Numbered(uint64_t i, size_t size = 16) {
  // The letter follows from the number, so a payload given to the wrong message shows up: message
  // 3 is filled with 'd', and message 27 wraps round to 'b'.
  KovaRpcMessage message = PayloadMessage(kStream, size, static_cast<char>('a' + i % 26));
  message.set_call_id(i);
  return message;
}
// The layouts of message `i`: tentative, legacy, version 2.
std::string NumberedBytes(uint64_t i, size_t size = 16, int layout = 0) {
  // The message supplies the serialized header parts, but the frame is put together by the test
  // helpers, so the reader is checked against bytes its own serializer did not lay out. The
  // payload is rebuilt below with the same letter rule as Numbered; the two must stay in step.
  const KovaRpcMessage message = Numbered(i, size);
  const std::string frame_part = message.frame_header().SerializeAsString();
  const std::string payload(size, static_cast<char>('a' + i % 26));
  // This layout carries the frame header and the payload as two chunks, header first, and leaves
  // the stream control out. The other two differ in the last argument: true for layout 0, false
  // for layout 1.
  if (layout == 2) return kova::testing::Version2FrameBytes(kStream, {{3, frame_part}, {1, payload}});
  return kova::testing::LegacyFrameBytes(kStream, message.stream_control().SerializeAsString(), frame_part, payload,
                                         layout == 0);
}

// The received messages are 0..count-1 in order, each with its whole payload.
void ExpectNumbered(const std::vector<KovaRpcMessage>& received, size_t count, const std::vector<size_t>& sizes) {
  // The count is checked first because the loop indexes `received` up to `count`. A failed ASSERT
  // leaves this helper alone, and the calling test goes on.
  ASSERT_EQ(received.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    ASSERT_EQ(received[i].call_id(), i);
    // An empty `sizes` stands for the default of 16 bytes throughout; otherwise it needs an entry
    // for every message, as `at` throws on a short list.
    const size_t size = sizes.empty() ? 16 : sizes.at(i);
    ASSERT_EQ(received[i].payload_size(), size);
    const std::string payload(reinterpret_cast<const char*>(received[i].get_payload().data()), size);
    ASSERT_EQ(payload, std::string(size, static_cast<char>('a' + i % 26)));
  }
}

TEST(RpcConnectionBufferedReadTest, FramesArrivingTogetherAreAllHandledInOrderFromOneRead) {
  Reader reader;
  // The read posted by Accept; the total of 2 below counts from it.
  ASSERT_EQ(reader.pair.server->Reads(), 1);
  std::string batch = Settings() + Open();
  const size_t count = 300;
  for (size_t i = 0; i < count; ++i) batch += NumberedBytes(i);
  // Keeps the batch within one 64 KiB buffer, on which the read count below depends. With 300
  // messages that leaves about 218 bytes for a frame, so a larger count or payload may need a
  // second read.
  ASSERT_LT(batch.size(), 65536u);
  reader.Write(batch);
  EXPECT_EQ(reader.negotiated, 1);
  ExpectNumbered(reader.Received(), count, {});
  // The read that brought them and the one now waiting.
  EXPECT_EQ(reader.pair.server->Reads(), 2);
  EXPECT_TRUE(reader.closed.reasons().empty());
}

TEST(RpcConnectionBufferedReadTest, EverySplitOfAFrameOverTwoReadsGivesTheSameFrames) {
  for (const int layout : {0, 1, 2}) {
    const std::string frame = NumberedBytes(0, 40, layout);
    // Starts at 1 so that the first write brings something, and includes the full size: there
    // `substr(cut)` is empty, and the second write holds message 1 alone.
    for (size_t cut = 1; cut <= frame.size(); ++cut) {
      SCOPED_TRACE("layout " + std::to_string(layout) + ", cut at " + std::to_string(cut));
      // A new connection for each cut, so no parser state left from one split can help or spoil
      // the next.
      Reader reader;
      reader.Write(Settings() + Open());
      const int reads = reader.pair.server->Reads();
      reader.Write(frame.substr(0, cut));
      // The tail comes with a whole further frame in the same write. Message 1 is found only if
      // the reader ends message 0 at exactly the right byte.
      reader.Write(frame.substr(cut) + NumberedBytes(1));
      ExpectNumbered(reader.Received(), 2, {40, 16});
      // One read per arrival.
      EXPECT_EQ(reader.pair.server->Reads() - reads, 2);
      EXPECT_TRUE(reader.closed.reasons().empty());
    }
  }
}

TEST(RpcConnectionBufferedReadTest, FramesOfAnySizeSurviveAnyCutOfTheStream) {
  // Sizes around the buffer (64 KiB) and the point where the rest of a body is read into the
  // frame itself.
  const std::vector<size_t> sizes = {0, 16, 100000, 3, 16384, 65536, 16300, 200000, 1, 70000};
  std::string stream = Settings() + Open();
  for (size_t i = 0; i < sizes.size(); ++i) stream += NumberedBytes(i, sizes[i]);
  const struct {
    size_t write_chunk;
    size_t read_chunk;
  } cuts[] = {{0, 0}, {0, 7}, {0, 1000}, {4096, 0}, {65536, 0}, {1, 0}, {333, 5000}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE("write pieces " + std::to_string(cut.write_chunk) + ", read pieces " +
                 std::to_string(cut.read_chunk));
    MemoryFaults peer;
    peer.write_chunk = cut.write_chunk;
    // The pieces are set per end: `write_chunk` on the client, which sends, and `read_chunk` on
    // the server, which reads. The last row, 333 and 5000, cuts on both at once.
    MemoryFaults server;
    server.read_chunk = cut.read_chunk;
    Reader reader(peer, server);
    // The settings and the open are cut up along with the messages, so the negotiation has to get
    // through one-byte writes as well.
    reader.Write(stream);
    EXPECT_EQ(reader.negotiated, 1);
    ExpectNumbered(reader.Received(), sizes.size(), sizes);
    EXPECT_TRUE(reader.closed.reasons().empty());
  }
}

TEST(RpcConnectionBufferedReadTest, ARefusedFrameInABatchEndsItAfterTheFramesBeforeIt) {
  std::string bad_first_byte = NumberedBytes(9);
  // The rest of the frame stays well formed, so the refusal comes from the first byte alone.
  bad_first_byte[0] = 0x02;
  std::string chunk_past_body = kova::testing::Version2FrameBytes(kStream, {{2, "abc"}});
  // The chunk holds the three bytes of "abc", and writing 100 at this offset makes it run past the
  // body. The offset fits a frame with a single chunk; another chunk list or layout would move it.
  chunk_past_body[28] = 100;
  // The second row declares 0x4000001 bytes, one more than 64 MiB (0x4000000), but carries an
  // empty payload: the refusal must come from the declared length, before any body is awaited.
  const struct {
    const char* name;
    std::string bytes;
    const char* tag;
  } cases[] = {
      {"unknown layout", bad_first_byte, "errorCode:RPC400"},
      {"payload over 64 MiB", kova::testing::LegacyFrameBytes(kStream, "", "", "", false, 0x4000001),
       "errorCode:RPC8"},
      {"chunk past its body", chunk_past_body, "errorCode:RPC400"},
      {"stream control garbage", kova::testing::LegacyFrameBytes(kStream, "\xff\xff\xff", "", ""),
       "errorCode:RPC5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova::testing::LogCapture capture;
    Reader reader;
    reader.Write(Settings() + Open() + NumberedBytes(0) + NumberedBytes(1) + c.bytes + NumberedBytes(2) +
                 NumberedBytes(3));
    // Messages 0 and 1 were cut out before the bad frame and still count; 2 and 3 are well formed
    // but lie behind it and must not show up.
    ExpectNumbered(reader.Received(), 2, {});
    EXPECT_EQ(reader.closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_PROTOCOL_ERROR});
    const auto logged = capture.FindTag(c.tag);
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, log_level::kError);
    EXPECT_EQ(reader.pair.server->Reads(), 1);  // the batch's read; nothing after the refusal
  }
}

TEST(RpcConnectionBufferedReadTest, BufferedFramesAreLeftOnceTheTransportIsGoneOrTheConnectionCloses) {
  for (const bool transport_gone : {true, false}) {
    SCOPED_TRACE(transport_gone ? "transport gone" : "connection closed");
    kova::testing::LogCapture capture(log_level::kDebug);
    // The texts looked for are debug output, so the library's level is lowered together with that
    // of the capture.
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
    Reader reader;
    reader.Write(Settings() + Open());
    const int reads = reader.pair.server->Reads();
    const std::string batch = NumberedBytes(0) + NumberedBytes(1) + NumberedBytes(2);
    if (transport_gone) {
      reader.transport.reset();
      reader.Write(batch);
      // One log entry for three buffered frames: the first frame that finds no transport ends the
      // batch. Trying the others as well would give three.
      EXPECT_EQ(capture.CountText("received after transport was shut down"), 1u);
    } else {
      // The read that brings the batch completes only after the close.
      reader.pair.server->SetHoldCompletions(true);
      reader.Write(batch);
      reader.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
      // The order hold, write, close, release puts the close between the arrival of the bytes and
      // their callback. Draining afterwards is what runs that callback, now on a closed
      // connection.
      reader.pair.server->SetHoldCompletions(false);
      DrainLoop(reader.io);
      EXPECT_GE(capture.CountText("Ignoring ReadCallback in non-connected state"), 1u);
    }
    EXPECT_TRUE(reader.Received().empty());
    // No further read was started after the batch was dropped.
    EXPECT_EQ(reader.pair.server->Reads(), reads);
  }
}

TEST(RpcConnectionBufferedReadTest, PausedReadingLeavesBufferedFramesUntilItResumes) {
  Reader reader;
  reader.Write(Settings() + Open());
  const int reads = reader.pair.server->Reads();
  // One short of the pause, so 1999 with a threshold of 2000. The counter is raised directly, with
  // no messages behind it, and the first real message brings it to the limit.
  const uint64_t waiting = RpcConnection::kRxPauseThreshold - 1;
  for (uint64_t i = 0; i < waiting; ++i) reader.connection->OnRxMsgQueued();
  std::string batch;
  for (size_t i = 0; i < 6; ++i) batch += NumberedBytes(i);
  reader.Write(batch);
  // The next read step comes before a message is handed on: the step after message 1 finds
  // 2000 waiting and pauses.
  ExpectNumbered(reader.Received(), 2, {});
  EXPECT_EQ(reader.connection->reading(), 2u);
  // All six frames came in with the read already waiting, and no new one may start while reading
  // is paused.
  EXPECT_EQ(reader.pair.server->Reads(), reads);
  // 1999 made up plus 2 received is 2001 waiting, and resuming needs 1000, so 1001 must be taken
  // off. The loop takes 1000, which leaves 1001 and must not wake the reader; the single call
  // after it does.
  const uint64_t to_resume = waiting + 2 - RpcConnection::kRxResumeThreshold;
  for (uint64_t i = 1; i < to_resume; ++i) reader.connection->OnRxMsgDequeued();
  DrainLoop(reader.io);
  ExpectNumbered(reader.Received(), 2, {});
  reader.connection->OnRxMsgDequeued();  // 1000 left: resume
  DrainLoop(reader.io);
  ExpectNumbered(reader.Received(), 6, {});
  // The four frames left in the buffer were handed on after the resume and count as waiting again:
  // 1000 + 4.
  EXPECT_EQ(reader.connection->rx_queued(), RpcConnection::kRxResumeThreshold + 4);
  EXPECT_EQ(reader.pair.server->Reads(), reads + 1);
}

TEST(RpcConnectionBufferedReadTest, FramesBehindSettingsWaitForTheWatchersVerdict) {
  for (const bool verdict : {true, false}) {
    SCOPED_TRACE(verdict ? "accepted" : "refused");
    // Declared before the reader, as is its installation, so that both are in place when the
    // settings arrive and outlive the connection that asks.
    kova::testing::FakeConnectionWatcher watcher(verdict, CLOSE_REASON_CERTIFICATES_REVOKED);
    kova::testing::ScopedConnectionWatcher installed(&watcher);
    Reader reader(MemoryFaults(), MemoryFaults(), true);
    reader.Write(Settings() + Open() + NumberedBytes(0) + NumberedBytes(1));
    EXPECT_EQ(reader.connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    EXPECT_TRUE(reader.factory->channels().empty());  // the open is not taken apart yet
    EXPECT_EQ(reader.negotiated, 0);
    EXPECT_EQ(reader.pair.server->Reads(), 1);
    // The user loop goes first because the watcher's task runs there; draining `io` then lets the
    // connection act on the verdict. In the other order the answer would still be queued at the
    // checks.
    DrainLoop(reader.user_io);
    DrainLoop(reader.io);
    EXPECT_EQ(watcher.validate_calls(), 1u);
    if (verdict) {
      EXPECT_EQ(reader.negotiated, 1);
      ExpectNumbered(reader.Received(), 2, {});
      // The next read starts once the frames held back are used up, and the buffered messages
      // themselves needed none.
      EXPECT_EQ(reader.pair.server->Reads(), 2);
      EXPECT_TRUE(reader.closed.reasons().empty());
    } else {
      EXPECT_TRUE(reader.factory->channels().empty());
      EXPECT_EQ(reader.closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CERTIFICATES_REVOKED});
    }
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova

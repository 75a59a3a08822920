// ProxyStream with a recording call handle and a proxy connection over an in-memory connection
// pair (the test holds the client end), all completions on the test's own loop.
#include "proxy/proxy_stream.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "rpc/proxy_log.h"
#include "testing/log_capture.h"
#include "testing/net/memory_connection.h"
#include "testing/proxy/recording_call.h"

namespace kova {
namespace proxy {
namespace {

using testing::RecordingProxyCall;

// Reads what the client end of a memory pair receives. One read stays outstanding between calls,
// so its state lives on the heap.
struct ClientReads {
  struct State {
    boost::intrusive_ptr<SharedBuffer> buffer;
    // True from issuing a read until its handler runs. While it holds, Collect neither issues a
    // second read nor replaces the buffer that the first one may still fill.
    bool pending = false;
    // Set by the read handler and cleared by Collect, so it tells a read that completed during the
    // last drain from one that is still waiting.
    bool done = false;
    // Sticky: once a read has reported an error, later Collect calls return an empty string at
    // once and report the end again.
    bool ended = false;
    size_t got = 0;
    boost::system::error_code error;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // Everything that arrived (running the loop); `ended` once the stream ended.
  std::string Collect(testing::MemoryConnectionPair& pair, boost::asio::io_context& io, bool* ended) {
    std::string text;
    for (;;) {
      if (state->ended) break;
      if (!state->pending) {
        // Each read gets a new buffer of 65536 bytes, so a longer stream comes in over several
        // turns of the loop.
        state->buffer.reset(new SharedBuffer());
        state->buffer->resize(1 << 16);
        state->pending = true;
        state->done = false;
        // The handler holds the State itself and not the ClientReads object. Build replaces that
        // object, and a read left over from the earlier pair may still complete afterwards.
        std::shared_ptr<State> s = state;
        pair.client->ReadSome(state->buffer, [s](const boost::system::error_code& e, size_t n) {
          s->done = true;
          s->pending = false;
          s->error = e;
          s->got = n;
        });
      }
      testing::DrainLoop(io);
      // The loop ran dry without completing the read, so nothing more is on its way. The read
      // stays pending and the next Collect call picks it up.
      if (!state->done) break;
      state->done = false;
      // Appended before the error is looked at, so bytes that arrive together with the end are
      // kept.
      text.append(reinterpret_cast<const char*>(state->buffer->data()), state->got);
      // Any error counts as the end, not just end of file, so `ended` does not say whether the
      // connection closed cleanly.
      if (state->error) state->ended = true;
    }
    *ended = state->ended;
    return text;
  }
};

// An empty string still sets the data field. That differs from a message with no payload and from
// a payload whose data was never set, and the tests below use all three.
ProxyStream::Message Payload(const std::string& data) {
  ProxyStream::Message message;
  message.mutable_payload()->set_data(data);
  return message;
}

// Holds one stream between a recorded call and a memory connection. Nothing moves until a test
// drains io_, so the state between two steps can be checked exactly. Build may run again within a
// test to start over with new objects, but closes_ carries over, which is why the looping tests
// clear it themselves.
class ProxyStreamTest : public ::testing::Test {
 protected:
  // Trace level is needed because the tests look for the stream's state changes and payload lines,
  // and the payload line is logged at that level.
  ProxyStreamTest() : dispatcher_(&io_), level_(library_log_level, log_level::kTrace) {}

  // A stream with its connection (accepted over the memory pair) and, optionally, its call.
  void Build(bool with_call, const testing::MemoryFaults& server_faults = testing::MemoryFaults()) {
    // Drops the read state of an earlier round. Otherwise its pending or ended flag would keep
    // Collect from reading the new pair.
    reads_ = ClientReads();
    // The faults apply only to the server end, the one the stream reads and writes. The client end
    // gets the default faults.
    pair_ = testing::MakeMemoryConnectionPair(dispatcher_, testing::MemoryFaults(), server_faults);
    connection_ = boost::make_shared<ProxyConnection>(1);
    connection_->Accept(pair_.server);
    stream_ = boost::make_shared<ProxyStream>("ProxyStream[t]");
    // Set before the connection is handed over, so that even a first read that fails finds the
    // callback in place.
    stream_->SetOnClose([this](const boost::system::error_code& error) { closes_.push_back(error); });
    stream_->SetConnection(connection_);
    // Made even when with_call is false, so a test can check that nothing reached it and hand it
    // over later.
    call_ = RecordingProxyCall::Make();
    if (with_call) stream_->SetCallHandle(call_);
    testing::DrainLoop(io_);
  }

  void ClientWrite(const std::string& text) {
    boost::intrusive_ptr<SharedBuffer> buffer(
        new SharedBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    pair_.client->Write(buffer, [](const boost::system::error_code&, size_t) {});
    testing::DrainLoop(io_);
  }

  // Everything the client end can read until the end of its stream (or nothing more arrives).
  std::string ClientReadAll(bool* ended) { return reads_.Collect(pair_, io_, ended); }

  // Declared first and so destroyed last, after the dispatcher and the connections that work on
  // this loop.
  boost::asio::io_context io_;
  AsioDispatcher dispatcher_;
  testing::ScopedLogLevel level_;
  testing::MemoryConnectionPair pair_;
  boost::shared_ptr<ProxyConnection> connection_;
  boost::shared_ptr<ProxyStream> stream_;
  boost::intrusive_ptr<RecordingProxyCall> call_;
  std::vector<boost::system::error_code> closes_;
  ClientReads reads_;
};

TEST_F(ProxyStreamTest, ConnectionFirstThenHandleAndReadingStartsOnlyWhenActive) {
  testing::LogCapture logs;
  Build(false);
  EXPECT_EQ(ProxyStream::CONN_ACTIVE, stream_->state());
  ClientWrite("early bytes");
  // The bytes are already waiting in the pair. Neither a message nor a read attempt in the log
  // shows that the stream leaves them there while it has no call.
  EXPECT_EQ(0u, call_->recorder().messages());
  EXPECT_EQ(0u, logs.CountText("reading up to"));

  stream_->SetCallHandle(call_);
  EXPECT_EQ(ProxyStream::ACTIVE, stream_->state());
  testing::DrainLoop(io_);
  ClientWrite(" and later");
  // The text held back comes first and nothing of it is lost: "early bytes" from before
  // activation, then " and later".
  EXPECT_EQ("early bytes and later", call_->recorder().bytes());
  EXPECT_TRUE(logs.FindText("ProxyStream[t] Changing state to CONN_ACTIVE"));
  EXPECT_TRUE(logs.FindText("ProxyStream[t] Changing state to ACTIVE"));
  EXPECT_TRUE(logs.FindText("ProxyStream[t] is active"));

  // A second handle is refused and not kept.
  auto other = RecordingProxyCall::Make();
  EXPECT_FALSE(stream_->SetCallHandle(other));
  EXPECT_TRUE(logs.FindTag("errorCode:PRX0"));
}

// The end comes in two steps. RemoteStatus makes the stream answer with done, turn inactive and
// flush what it was given, while the close callback waits for CallStatus, whose code decides the
// error it gets.
TEST_F(ProxyStreamTest, RemoteStatusAnswersDoneAndFlushesTheConnectionBeforeClosingIt) {
  const struct {
    int32_t final_code;
    int expected_error;  // of the close callback
  } cases[] = {{rpc::Status::SUCCESS, 0}, {rpc::Status::ABORTED, 71}, {rpc::Status::INTERNAL, 71}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_code);
    closes_.clear();
    Build(true);
    stream_->Process(Payload("first "));
    stream_->Process(Payload("second"));
    // The remote status is SUCCESS in all three cases, so the different close errors can only come
    // from the later CallStatus.
    stream_->RemoteStatus(rpc::Status(rpc::Status::SUCCESS));
    EXPECT_EQ(1, call_->recorder().done());
    EXPECT_EQ(ProxyStream::INACTIVE, stream_->state());
    bool ended = false;
    EXPECT_EQ("first second", ClientReadAll(&ended));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(closes_.empty());  // the owner hears of it with CallStatus

    stream_->CallStatus(rpc::Status(c.final_code));
    ASSERT_EQ(1u, closes_.size());
    EXPECT_EQ(c.expected_error, closes_[0].value());
    if (c.expected_error != 0) {
      EXPECT_EQ(boost::system::generic_category(), closes_[0].category());
    }
    // CallStatus adds no second end: the done sent in answer to RemoteStatus stays the only one.
    EXPECT_EQ(1, call_->recorder().ends());
  }
}

// Here CallStatus comes without a RemoteStatus before it. SUCCESS still lets the queued writes out
// before the close, while CANCELED gives them up.
TEST_F(ProxyStreamTest, CallEndingWithSuccessFlushesAndAnotherStatusClosesAtOnce) {
  const struct {
    int32_t code;
    bool delivered;
  } cases[] = {{rpc::Status::SUCCESS, true}, {rpc::Status::CANCELED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    closes_.clear();
    Build(true);
    // The write in flight is held, so the queued bytes wait behind it.
    pair_.server->SetHoldCompletions(true);
    stream_->Process(Payload("abc"));
    stream_->Process(Payload("def"));
    stream_->CallStatus(rpc::Status(c.code));
    pair_.server->SetHoldCompletions(false);
    testing::DrainLoop(io_);
    bool ended = false;
    const std::string got = ClientReadAll(&ended);
    EXPECT_TRUE(ended);
    if (c.delivered) {
      EXPECT_EQ("abcdef", got);
    } else {
      // Only the complete text is ruled out. Whether "abc", already in flight when the call ended,
      // still reaches the client is left open.
      EXPECT_NE("abcdef", got);
    }
    ASSERT_EQ(1u, closes_.size());
  }
}

// A clean end of the TCP side is passed on as done and a failed one as an ABORTED error, never
// both. The close callback gets the connection's own error, eof or connection_reset.
TEST_F(ProxyStreamTest, TcpEndEndsTheCallAndRunsTheCloseCallbackOnce) {
  const struct {
    const char* name;
    bool reset;
    int expected_done;
    std::vector<int32_t> expected_errors;
  } cases[] = {{"clean close", false, 1, {}}, {"reset", true, 0, {rpc::Status::ABORTED}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closes_.clear();
    testing::MemoryFaults faults;
    if (c.reset) faults.fail_read_at = 1;  // connection_reset
    Build(true, faults);
    if (!c.reset) {
      ClientWrite("bye");
      // The close follows the write directly, so the stream must pass on "bye" before it acts on
      // the end. The recorded bytes are checked for that below.
      pair_.client->Close(net::CloseReason::ByUser);
    }
    testing::DrainLoop(io_);
    EXPECT_EQ(ProxyStream::INACTIVE, stream_->state());
    EXPECT_EQ(c.expected_done, call_->recorder().done());
    EXPECT_EQ(c.expected_errors, call_->recorder().errors());
    ASSERT_EQ(1u, closes_.size());
    if (c.reset) {
      EXPECT_EQ(boost::asio::error::connection_reset, closes_[0]);
    } else {
      EXPECT_EQ(boost::asio::error::eof, closes_[0]);
      EXPECT_EQ("bye", call_->recorder().bytes());
    }
    // The call's end afterwards runs nothing more.
    stream_->RemoteStatus(rpc::Status(rpc::Status::SUCCESS));
    stream_->CallStatus(rpc::Status(rpc::Status::SUCCESS));
    // Both counts stay at one although the call reports its end twice after the TCP side has
    // already finished the stream.
    EXPECT_EQ(1u, closes_.size());
    EXPECT_EQ(1, call_->recorder().ends());
  }
}

TEST_F(ProxyStreamTest, AMessageWithoutDataEndsTheCallWithInvalidArgument) {
  ProxyStream::Message no_payload;
  ProxyStream::Message no_data;
  // Calling mutable_payload() is enough to make the payload present while its data stays unset,
  // which sets this message apart from no_payload.
  no_data.mutable_payload();
  const struct {
    const char* name;
    ProxyStream::Message message;
    const char* text;
  } cases[] = {
      {"no payload", no_payload, "ProxyStream[t] received NetProxyStreamMsg w/o payload"},
      {"no data", no_data, "ProxyStream[t] received NetProxyStreamMsg.payload w/o or empty data"},
      {"empty data", Payload(""), "ProxyStream[t] received NetProxyStreamMsg.payload w/o or empty data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    closes_.clear();
    Build(true);
    stream_->Process(Payload("data first"));
    stream_->Process(c.message);
    EXPECT_EQ(std::vector<int32_t>{rpc::Status::INVALID_ARGUMENT}, call_->recorder().errors());
    auto line = logs.FindTag("errorCode:PRX101");
    ASSERT_TRUE(line);
    EXPECT_EQ(c.text, line->text);
    EXPECT_EQ(log_level::kError, line->level);
    // Reporting the error does not change the state. The stream stays active until CallStatus
    // arrives, and only then is the connection closed.
    EXPECT_EQ(ProxyStream::ACTIVE, stream_->state());
    // A second bad message only logs; the TCP side closes with the call's end.
    stream_->Process(c.message);
    EXPECT_EQ(1, call_->recorder().ends());
    stream_->CallStatus(rpc::Status(rpc::Status::INVALID_ARGUMENT));
    testing::DrainLoop(io_);
    bool ended = false;
    // The text is not checked, because a status other than SUCCESS may drop queued bytes. Only the
    // end of the connection matters here.
    ClientReadAll(&ended);
    EXPECT_TRUE(ended);
    ASSERT_EQ(1u, closes_.size());
    EXPECT_EQ(71, closes_[0].value());
  }
}

// The frontend opens its call on the wire with an empty message: as the first message it is no
// bytes; any other message without data still ends the call.
TEST_F(ProxyStreamTest, OnlyAnEmptyFirstMessageIsTakenAsNoBytes) {
  ProxyStream::Message empty;
  ProxyStream::Message no_data;
  no_data.mutable_payload();
  const struct {
    const char* name;
    std::vector<ProxyStream::Message> messages;
    std::vector<int32_t> errors;
  } cases[] = {
      {"empty first", {empty, Payload("abc")}, {}},
      {"empty first and again", {empty, Payload("abc"), empty}, {rpc::Status::INVALID_ARGUMENT}},
      {"payload without data first", {no_data, Payload("abc")}, {rpc::Status::INVALID_ARGUMENT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Build(true);
    for (const auto& message : c.messages) stream_->Process(message);
    EXPECT_EQ(c.errors, call_->recorder().errors());
    // FindTag finds nothing exactly when no error is expected, so the tolerated first message must
    // not be logged as bad either.
    EXPECT_EQ(c.errors.empty(), !logs.FindTag("errorCode:PRX101"));
    bool ended = false;
    // "abc" arrives in every case, even after a refused first message, since the stream goes on
    // writing payloads until the call's status comes.
    EXPECT_EQ("abc", ClientReadAll(&ended));
  }
}

TEST_F(ProxyStreamTest, DroppingAnOpenStreamEndsTheCallWithInternalAndClosesTheConnection) {
  Build(true);
  stream_.reset();
  // Checked without draining the loop, so both the call's error and the closing of the connection
  // must happen while the stream is being dropped.
  EXPECT_EQ(std::vector<int32_t>{rpc::Status::INTERNAL}, call_->recorder().errors());
  EXPECT_EQ(ProxyConnection::Closed, connection_->state());
  bool ended = false;
  ClientReadAll(&ended);
  EXPECT_TRUE(ended);
  // Dropping the stream does not run the close callback: whoever lets go of it needs no notice.
  EXPECT_TRUE(closes_.empty());
}

TEST_F(ProxyStreamTest, TheTraceLineOfAPayloadCarriesNoTunnelledBytes) {
  testing::LogCapture logs;
  Build(true);
  stream_->Process(Payload("SECRET-PASSWORD-BYTES"));
  auto line = logs.FindText("ProxyStream[t] received NetProxyStreamMsg.payload (21 bytes)");
  ASSERT_TRUE(line);
  EXPECT_EQ(log_level::kTrace, line->level);
  EXPECT_EQ("ProxyStream[t] received NetProxyStreamMsg.payload (21 bytes)", line->text);
  for (const auto& message : logs.Messages()) {
    EXPECT_EQ(std::string::npos, message.text.find("SECRET")) << message.text;
    // These are the hexadecimal codes of the letters S, E and C, so a hex dump of the payload is
    // ruled out as well as plain text.
    EXPECT_EQ(std::string::npos, message.text.find("53 45 43")) << message.text;
  }
}

TEST_F(ProxyStreamTest, AMessageBeforeTheStreamIsActiveIsDropped) {
  testing::LogCapture logs;
  Build(false);
  stream_->Process(Payload("too early"));
  EXPECT_TRUE(logs.FindText("ProxyStream[t] dropping received NetProxyStreamMsg in CONN_ACTIVE state"));
  bool ended = false;
  EXPECT_EQ("", ClientReadAll(&ended));
  // Only the message is dropped. The connection stays open and can still become active once a call
  // is set.
  EXPECT_FALSE(ended);
}

// One message per chunk, each carrying exactly that chunk's bytes: a short chunk after a long one
// carries nothing of the earlier one.
TEST_F(ProxyStreamTest, EachChunkBecomesOneMessageWithExactlyItsBytes) {
  Build(true);
  const size_t sizes[] = {70000, 1, 3, 65536, 2, 1};
  std::string expected;
  // Each chunk has its own letter. Should the single 'b' after 70000 times 'a' be sent with
  // leftovers of the longer chunk, the comparison of all bytes would show it.
  char fill = 'a';
  for (size_t size : sizes) {
    const std::string chunk(size, fill++);
    expected += chunk;
    // Calls the read handler directly, so the chunk borders are the ones chosen here and do not
    // depend on how the connection splits its reads.
    stream_->ReadCallback(boost::system::error_code(),
                          new SharedBuffer(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  EXPECT_EQ(sizeof(sizes) / sizeof(sizes[0]), call_->recorder().messages());
  EXPECT_EQ(expected, call_->recorder().bytes());
}

// Ties each name to its numeric value, so reordering the states fails here. Value 6 lies past the
// last state and must give the fallback text.
TEST(ProxyStreamStateTest, Names) {
  const char* names[] = {"INIT", "CALL_ACTIVE", "CONN_ACTIVE", "ACTIVE", "INACTIVE_CALL_DONE", "INACTIVE",
                         "<ProxyStream::State::INVALID>"};
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_STREQ(names[i], ProxyStream::StateToCStr(static_cast<ProxyStream::State>(i)));
  }
}

}  // namespace
}  // namespace proxy
}  // namespace kova

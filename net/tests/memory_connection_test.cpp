/*
 * Exercises a pair of connected in-memory ends whose faults are scripted separately: chunk sizes,
 * failing reads or writes, a dropped link and held completions. A small frame reader plays the
 * consumer on the server end, while the tests write from the client end. The fixture tests advance
 * the loop with DrainLoop between steps, so a state can be checked before the next action. The
 * last test uses a loop on a thread of its own and has to wait for results instead.
 */
#include "testing/net/memory_connection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "common/buffer.h"
#include "common/dispatcher.h"
#include "testing/loop_thread.h"

namespace kova {
namespace testing {
namespace {

using net::CloseReason;
namespace asio_error = boost::asio::error;

// "none" or the reason's text, so a mismatch prints readably.
std::string Text(const boost::optional<CloseReason>& reason) {
  return reason ? net::CloseReasonToCStr(*reason) : "none";
}
std::string Text(CloseReason reason) { return net::CloseReasonToCStr(reason); }

boost::intrusive_ptr<SharedBuffer> Bytes(const std::string& text) {
  return new SharedBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Puts the length in front, highest byte first: "hello" becomes 0, 0, 0, 5 and the five letters, 9
// bytes in all. An empty body still makes a frame of four zero bytes.
std::string Frame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + body;
}

// The kind of code the memory connection is for: a reader of "<4-byte length><body>" frames
// that takes whatever ReadSome gives and reassembles, until the connection fails.
class FrameReader {
 public:
  // The close handler and the read handlers hold a bare this, so the reader must stay where it is
  // until the connection can call neither of them any more.
  explicit FrameReader(boost::shared_ptr<net::Connection> connection) : connection_(std::move(connection)) {
    connection_->SetOnClose([this](CloseReason reason) { close_reason = reason; });
  }

  // Keeps one read outstanding: the handler takes in the bytes and calls Start again, and an error
  // ends the chain. Nothing is retried.
  void Start() {
    auto buffer = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
    buffer->resize(64);
    // The handler holds a reference to the buffer, which keeps it alive until the read has
    // completed.
    connection_->ReadSome(buffer, [this, buffer](const boost::system::error_code& ec, size_t n) {
      ++reads;
      if (ec) {
        error = ec;
        return;
      }
      pending_.append(reinterpret_cast<const char*>(buffer->data()), n);
      // One read can bring several frames or just a piece of one, so this loops until the rest is
      // too short. An empty frame still removes its four length bytes, so the loop moves on.
      while (pending_.size() >= 4) {
        // Read as unsigned bytes: a plain char of 0x80 or more could be negative and spoil the
        // length.
        const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
        const size_t size = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        // The length stays in pending_ along with the partial body and is decoded again after the
        // next read.
        if (pending_.size() < 4 + size) break;
        frames.push_back(pending_.substr(4, size));
        pending_.erase(0, 4 + size);
      }
      Start();
    });
  }

  std::vector<std::string> frames;
  // Unset as long as reading goes on; set once, by the read that ends the chain.
  boost::system::error_code error;
  boost::optional<CloseReason> close_reason;
  // Counts completed reads, the failing one included.
  int reads = 0;

 private:
  boost::shared_ptr<net::Connection> connection_;
  std::string pending_;
};

class MemoryConnectionTest : public ::testing::Test {
 protected:
  // Must come before dispatcher_, which is built on it.
  boost::asio::io_context io_;
  AsioDispatcher dispatcher_{io_};
};

struct WriteLog {
  std::vector<boost::system::error_code> errors;
  std::vector<size_t> sizes;
};

TEST_F(MemoryConnectionTest, FaultScriptsAgainstAFrameReader) {
  struct Case {
    const char* name;
    MemoryFaults client;  // the writer
    MemoryFaults server;  // the reader
    std::vector<std::string> expect_frames;
    boost::system::error_code expect_error;  // what ends the reader
    CloseReason expect_reader_close;
    // One entry for each of the three writes, in the order they were made.
    std::vector<boost::system::error_code> expect_write_errors;
  };
  const boost::system::error_code ok;
  const auto reset = asio_error::connection_reset;
  std::vector<Case> cases;
  cases.push_back({"clean", {}, {}, {"hello", "world", ""}, asio_error::eof, CloseReason::ByPeer, {ok, ok, ok}});
  {
    MemoryFaults one_byte_reads;
    one_byte_reads.read_chunk = 1;
    cases.push_back({"one-byte reads", {}, one_byte_reads, {"hello", "world", ""}, asio_error::eof,
                     CloseReason::ByPeer, {ok, ok, ok}});
  }
  {
    MemoryFaults short_writes;
    short_writes.write_chunk = 3;
    cases.push_back({"three-byte segments", short_writes, {}, {"hello", "world", ""}, asio_error::eof,
                     CloseReason::ByPeer, {ok, ok, ok}});
  }
  {
    MemoryFaults second_read_fails;
    second_read_fails.fail_read_at = 2;
    // Reads are counted from 1. The first brings the first write's 9 bytes and yields "hello"; the
    // second fails, yet the writer still sees all three writes succeed.
    cases.push_back({"second read reset", {}, second_read_fails, {"hello"}, reset, CloseReason::NetworkError,
                     {ok, ok, ok}});
  }
  {
    MemoryFaults split_then_fail;
    split_then_fail.read_chunk = 2;
    // Three good reads leave 6 bytes pending, less than the 9 that the first frame needs, so no
    // frame is delivered.
    split_then_fail.fail_read_at = 4;  // "\0\0", "\0\5", "he", then the failure
    split_then_fail.read_error = asio_error::timed_out;
    cases.push_back({"fails mid-frame", {}, split_then_fail, {}, asio_error::timed_out, CloseReason::NetworkError,
                     {ok, ok, ok}});
  }
  {
    MemoryFaults drops;
    // The first write fits into the 15 bytes. The second is cut after 6 and fails with
    // broken_pipe, which closes the writer, so the third gets not_connected. The reader sees a
    // plain end of stream and never delivers the cut frame.
    drops.drop_after_bytes = 9 + 6;  // the first frame, the second's length and two bytes of it
    cases.push_back({"link drops mid-frame", drops, {}, {"hello"}, asio_error::eof, CloseReason::ByPeer,
                     {ok, asio_error::broken_pipe, boost::system::errc::make_error_code(
                                                       boost::system::errc::not_connected)}});
  }
  {
    MemoryFaults first_write_fails;
    // The failure closes the writing end, so the two writes queued behind it fail with
    // not_connected and the reader gets an end of stream without data.
    first_write_fails.fail_write_at = 1;
    cases.push_back({"first write fails", first_write_fails, {}, {}, asio_error::eof, CloseReason::ByPeer,
                     {asio_error::broken_pipe,
                      boost::system::errc::make_error_code(boost::system::errc::not_connected),
                      boost::system::errc::make_error_code(boost::system::errc::not_connected)}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakeMemoryConnectionPair(dispatcher_, c.client, c.server);
    FrameReader reader(pair.server);
    reader.Start();
    WriteLog log;
    for (const char* body : {"hello", "world", ""}) {
      pair.client->Write(Bytes(Frame(body)), [&log](const boost::system::error_code& ec, size_t n) {
        log.errors.push_back(ec);
        log.sizes.push_back(n);
      });
    }
    // Drained before the close so that the frames get through first. In the runs without a fault
    // that ends the link, the close then supplies the end of stream that stops the reader.
    DrainLoop(io_);
    pair.client->Close(CloseReason::ByUser);
    DrainLoop(io_);

    EXPECT_EQ(reader.frames, c.expect_frames);
    EXPECT_EQ(reader.error, c.expect_error) << reader.error.message();
    EXPECT_EQ(Text(reader.close_reason), Text(c.expect_reader_close));
    EXPECT_EQ(log.errors, c.expect_write_errors);
    EXPECT_FALSE(pair.server->IsActive());
    EXPECT_FALSE(pair.client->IsActive());
  }
}

TEST_F(MemoryConnectionTest, HeldCompletionsRunOnlyWhenReleased) {
  MemoryFaults hold;
  hold.hold_completions = true;
  auto pair = MakeMemoryConnectionPair(dispatcher_, MemoryFaults(), hold);
  FrameReader reader(pair.server);
  reader.Start();
  // Both frames go out in one write, 7 and 6 bytes, and fit into the reader's 64-byte buffer, so a
  // single read delivers both.
  pair.client->Write(Bytes(Frame("abc") + Frame("de")), net::Connection::IoHandler());
  DrainLoop(io_);
  EXPECT_EQ(reader.reads, 0);
  EXPECT_EQ(pair.server->HeldCount(), 1u);  // the first read, already filled

  // One release lets exactly the held read run; it starts the next, which is held again.
  EXPECT_EQ(pair.server->ReleaseHeld(), 1u);
  DrainLoop(io_);
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(reader.frames, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(pair.server->HeldCount(), 0u);  // nothing left to read: the next read waits

  pair.client->Close(CloseReason::ByUser);
  DrainLoop(io_);
  EXPECT_EQ(pair.server->HeldCount(), 1u);  // the end of stream, held too
  // The end of stream is already waiting at the server, but the reader learns of it only when the
  // held completion runs.
  EXPECT_FALSE(reader.error);
  // Switching the hold off also lets go of the completion that is already held; no ReleaseHeld is
  // needed.
  pair.server->SetHoldCompletions(false);
  DrainLoop(io_);
  EXPECT_EQ(reader.error, asio_error::eof);
}

TEST_F(MemoryConnectionTest, CloseFromEitherSide) {
  for (bool reader_closes : {true, false}) {
    SCOPED_TRACE(reader_closes ? "the reading end closes" : "the writing end closes");
    auto pair = MakeMemoryConnectionPair(dispatcher_);
    FrameReader reader(pair.server);
    boost::optional<CloseReason> writer_close;
    pair.client->SetOnClose([&](CloseReason reason) { writer_close = reason; });
    reader.Start();
    DrainLoop(io_);
    (reader_closes ? pair.server : pair.client)->Close(CloseReason::Shutdown);
    boost::system::error_code write_error;
    // Written before the loop runs again, so after the reader's close the writer first finds out
    // through this failing write. Its close reason is therefore NetworkError and not ByPeer.
    pair.client->Write(Bytes("x"), [&](const boost::system::error_code& ec, size_t) { write_error = ec; });
    DrainLoop(io_);
    if (reader_closes) {
      // The end that closes has its own waiting read aborted; the other end sees an ordinary end
      // of stream, as in the branch below.
      EXPECT_EQ(reader.error, asio_error::operation_aborted);
      EXPECT_EQ(Text(reader.close_reason), Text(CloseReason::Shutdown));
      EXPECT_EQ(write_error, asio_error::broken_pipe);  // the peer is gone
      EXPECT_EQ(Text(writer_close), Text(CloseReason::NetworkError));
    } else {
      EXPECT_EQ(reader.error, asio_error::eof);
      EXPECT_EQ(Text(reader.close_reason), Text(CloseReason::ByPeer));
      EXPECT_EQ(write_error, boost::system::errc::make_error_code(boost::system::errc::not_connected));
      EXPECT_EQ(Text(writer_close), Text(CloseReason::Shutdown));
    }
    // A second close changes nothing and calls no handler again.
    pair.server->Close(CloseReason::ByUser);
    pair.client->Close(CloseReason::ByUser);
    DrainLoop(io_);
    // The first close reason stands, whatever reason a later Close gives.
    EXPECT_EQ(Text(writer_close), Text(reader_closes ? CloseReason::NetworkError : CloseReason::Shutdown));
  }
}

TEST_F(MemoryConnectionTest, ReadFillsItsRegionAndReadUntilKeepsWhatFollows) {
  MemoryFaults segments;
  // Two-byte segments spread the header and its delimiter over many pieces, so ReadUntil has to
  // gather them.
  segments.write_chunk = 2;
  auto pair = MakeMemoryConnectionPair(dispatcher_, segments);
  pair.client->Write(Bytes("GET / HTTP/1.1\r\n\r\nbody"), net::Connection::IoHandler());

  auto streambuf = std::make_shared<boost::asio::streambuf>();
  size_t header = 0;
  pair.server->ReadUntil(streambuf, "\r\n\r\n", [&](const boost::system::error_code& ec, size_t n) {
    EXPECT_FALSE(ec);
    header = n;
  });
  DrainLoop(io_);
  // "GET / HTTP/1.1" is 14 bytes and the delimiter 4, which makes 18; the body's 4 bytes bring the
  // streambuf to 22.
  EXPECT_EQ(header, 18u);
  EXPECT_EQ(streambuf->size(), 22u);  // like asio: the bytes past the delimiter stay in the buffer

  // A second read while one waits is refused; the waiting one still completes.
  auto region = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
  // Read completes only when all 6 bytes are there, although they come in three segments; ReadSome
  // would be content with the first.
  region->resize(6);
  std::vector<boost::system::error_code> errors;
  pair.server->Read(region, [&](const boost::system::error_code& ec, size_t n) {
    errors.push_back(ec);
    EXPECT_EQ(n, 6u);
  });
  pair.server->Read(region, [&](const boost::system::error_code& ec, size_t) { errors.push_back(ec); });
  pair.client->Write(Bytes("abcdef"), net::Connection::IoHandler());
  DrainLoop(io_);
  ASSERT_EQ(errors.size(), 2u);
  // The refusal comes first in the list, since the waiting read cannot finish before the bytes
  // written after it arrive.
  EXPECT_EQ(errors[0], asio_error::in_progress);
  EXPECT_FALSE(errors[1]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(region->data()), 6), "abcdef");
  // Reads counts the refused call too: one ReadUntil and two Reads. Writes counts calls and not
  // segments, and the bytes add up to 22 + 6 = 28.
  EXPECT_EQ(pair.server->Reads(), 3);
  EXPECT_EQ(pair.client->Writes(), 2);
  EXPECT_EQ(pair.client->BytesWritten(), 28u);
}

TEST_F(MemoryConnectionTest, BulkRoundTripThroughAnEcho) {
  MemoryFaults client;
  client.write_chunk = 1000;
  MemoryFaults server;
  server.read_chunk = 4096;
  auto pair = MakeMemoryConnectionPair(dispatcher_, client, server);

  // The server echoes whatever arrives, one ReadSome and one Write at a time.
  std::function<void()> echo = [&] {
    auto buffer = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
    buffer->resize(8192);
    pair.server->ReadSome(buffer, [&, buffer](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      // Takes just the n bytes that were read; the buffer itself stays 8192 bytes long however few
      // arrive.
      auto out = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer(buffer->data(), n));
      pair.server->Write(out, [&](const boost::system::error_code& write_ec, size_t) {
        if (!write_ec) echo();
      });
    });
  };
  echo();

  const size_t kSize = 4 << 20;
  std::vector<uint8_t> sent(kSize);
  // The product alone repeats every 256 bytes. The shifted term adds 1 for each 2048 bytes, so
  // byte 0 is 0 and byte 2048 is 1, and a block that is lost or out of place shows up in the
  // comparison.
  for (size_t i = 0; i < kSize; ++i) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  auto received = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
  received->resize(kSize);
  // Starts as an error, so a read whose handler never ran fails the check below and does not pass
  // for a success.
  boost::system::error_code read_error = asio_error::would_block;
  pair.client->Read(received, [&](const boost::system::error_code& ec, size_t n) {
    read_error = ec;
    EXPECT_EQ(n, kSize);
  });
  // 4 MiB is exactly 64 blocks of 65536 bytes, so the last write ends at the end of sent.
  for (size_t at = 0; at < kSize; at += 65536) {
    pair.client->Write(new SharedBuffer(sent.data() + at, 65536), net::Connection::IoHandler());
  }
  DrainLoop(io_);
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received->data()));
  EXPECT_EQ(pair.server->BytesWritten(), kSize);
}

// Ends used from two threads at once: the test thread writes while the echo runs on the loop.
TEST(MemoryConnectionThreadsTest, WritesFromAnotherThreadWhileTheLoopEchoes) {
  // Declared first and so destroyed last, after the dispatcher and the pair that work on it.
  LoopThread loop;
  AsioDispatcher dispatcher(loop.io());
  MemoryFaults segments;
  // 97 divides neither the 512-byte reads nor the 4096-byte writes, so segment ends keep shifting
  // against both.
  segments.write_chunk = 97;
  auto pair = MakeMemoryConnectionPair(dispatcher, segments);
  std::function<void()> echo = [&] {
    auto buffer = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
    buffer->resize(512);
    pair.server->ReadSome(buffer, [&, buffer](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      pair.server->Write(new SharedBuffer(buffer->data(), n), [&](const boost::system::error_code& write_ec, size_t) {
        if (!write_ec) echo();
      });
    });
  };
  loop.Run([&] { echo(); });

  const size_t kSize = 256 << 10;
  std::vector<uint8_t> sent(kSize);
  for (size_t i = 0; i < kSize; ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  auto received = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer);
  received->resize(kSize);
  // Set on the loop thread and polled here. Being atomic, it also makes the bytes in received
  // visible to this thread before they are compared.
  std::atomic<bool> done{false};
  pair.client->Read(received, [&](const boost::system::error_code& ec, size_t) {
    EXPECT_FALSE(ec);
    done = true;
  });
  for (size_t at = 0; at < kSize; at += 4096) {
    pair.client->Write(new SharedBuffer(sent.data() + at, 4096), net::Connection::IoHandler());
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received->data()));
  // Closing from here while the loop may still run an echo step.
  pair.client->Close(CloseReason::ByUser);
  ASSERT_TRUE(WaitUntil([&] { return !pair.server->IsActive(); }));
  // Runs out any echo step still queued before echo and pair, which its handlers use by reference,
  // go out of scope.
  loop.Drain();
}

}  // namespace
}  // namespace testing
}  // namespace kova

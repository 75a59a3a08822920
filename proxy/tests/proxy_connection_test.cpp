// ProxyConnection over real loopback sockets of a hand-built net transport: outgoing connections
// to in-process targets, accepted ones from the transport's listener.
#include "proxy/proxy_connection.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "rpc/proxy_log.h"
#include "testing/log_capture.h"
#include "testing/net/memory_connection.h"
#include "testing/net/transport_env.h"
#include "testing/proxy/bulk_peers.h"
#include "testing/wait_until.h"

namespace kova {
namespace proxy {
namespace {

using testing::BulkTarget;
using testing::Digest;
using testing::WaitUntil;

// The bytes depend on `offset`, their position in the whole transfer. Calls with a running offset
// therefore join into one continuous pattern: sizes 1 and 70000 use offsets 0 and 1, and
// PatternDigest(70001) matches both together. A lost, repeated or swapped chunk changes the
// digest. Size 0 gives an empty buffer.
boost::intrusive_ptr<SharedBuffer> Pattern(uint64_t offset, size_t size) {
  boost::intrusive_ptr<SharedBuffer> buffer(new SharedBuffer());
  buffer->resize(size);
  testing::FillPattern(offset, buffer->data(), size);
  return buffer;
}

// What reaches a connection's read handler and close callback.
struct Events {
  // Guards the fields below, because the handlers run on networking threads while the test thread
  // polls.
  std::mutex mutex;
  Digest read;
  int reads = 0;
  int closes = 0;
  boost::system::error_code close_error;

  // The handler captures a raw `this`, so the Events must outlive the connection's callbacks; the
  // tests declare it before the connection for that reason.
  ProxyConnection::ReadHandler Reader() {
    return [this](const boost::system::error_code&, const boost::intrusive_ptr<SharedBuffer>& buffer) {
      std::lock_guard<std::mutex> lock(mutex);
      ++reads;
      read.Add(buffer->data(), buffer->size());
    };
  }
  ProxyConnection::CloseCallback Closer() {
    return [this](const boost::system::error_code& error) {
      std::lock_guard<std::mutex> lock(mutex);
      ++closes;
      close_error = error;
    };
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes;
  }
  // Returns a copy taken under the lock, so a caller can compare it while further reads are still
  // being added.
  Digest Read() {
    std::lock_guard<std::mutex> lock(mutex);
    return read;
  }
};

class ProxyConnectionTest : public ::testing::Test {
 protected:
  // Trace level lets through the low-level "skipping" and "ignoring" lines by which several tests
  // recognise an operation that had no effect.
  ProxyConnectionTest() : env_(Options()), level_(library_log_level, log_level::kTrace) {}

  static testing::TransportEnvOptions Options() {
    testing::TransportEnvOptions options;
    // Timers move when a test calls env_.Advance, so the drain limit can be stepped through
    // without waiting in real time.
    options.manual_timers = true;
    return options;
  }

  net::Endpoint Target(uint16_t port) { return net::Endpoint("tcp://127.0.0.1:" + std::to_string(port)); }

  // Listens on a fresh loopback port; accepted connections are collected.
  uint16_t Listen() {
    // Port 0 makes the system pick a free port. The same endpoint value is then the key for asking
    // the transport which port was bound; if none was, the result is 0 and the test is marked
    // failed.
    const net::Endpoint any("tcp://127.0.0.1:0");
    env_.transport()->Listen(any, [this](const boost::system::error_code& error, const net::Endpoint&,
                                         const boost::shared_ptr<net::Connection>& connection) {
      if (error || !connection) return net::AcceptAction::Drop;
      std::lock_guard<std::mutex> lock(accepted_mutex_);
      accepted_.push_back(connection);
      return net::AcceptAction::Keep;
    });
    boost::optional<net::Endpoint> bound = env_.transport()->BoundEndpoint(any);
    EXPECT_TRUE(bound);
    return bound ? bound->port : 0;
  }

  // The index-th accepted connection, waiting for it.
  boost::shared_ptr<net::Connection> Accepted(size_t index) {
    // Uses EXPECT rather than ASSERT because the function returns a value. On a timeout the
    // failure is recorded and a null connection returned, so the index is checked again under the
    // lock below.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(accepted_mutex_);
      return accepted_.size() > index;
    }));
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    return accepted_.size() > index ? accepted_[index] : boost::shared_ptr<net::Connection>();
  }

  // Members are destroyed in reverse order, so the accepted connections are released before the
  // transport environment that made them.
  testing::TransportEnv env_;
  testing::ScopedLogLevel level_;
  std::mutex accepted_mutex_;
  std::vector<boost::shared_ptr<net::Connection>> accepted_;
};

TEST_F(ProxyConnectionTest, BuffersSentBeforeTheConnectionIsUpAreWrittenInOrder) {
  for (bool outgoing : {true, false}) {
    SCOPED_TRACE(outgoing ? "outgoing" : "accepted");
    BulkTarget sink(BulkTarget::Sink);
    boost::shared_ptr<ProxyConnection> connection;
    int client = -1;
    if (outgoing) {
      connection = boost::make_shared<ProxyConnection>(1, Target(sink.port()), *env_.transport());
    } else {
      connection = boost::make_shared<ProxyConnection>(2);
    }
    // Queued buffers go out joined into larger writes: an empty one among them, and a run of small
    // ones longer than one joined write, must keep every byte in order.
    std::vector<size_t> sizes = {1, 70000, 0, 3, 1 << 20};
    // Adds 5000 buffers of 97 bytes, 485000 bytes in all. With the 1118580 bytes of the first five
    // sizes, the receiver must see 1603580 bytes.
    sizes.insert(sizes.end(), 5000, 97);
    uint64_t offset = 0;
    for (size_t size : sizes) {
      // Neither Start nor Accept has run yet, so each buffer has to wait in the connection's
      // queue; this is the case under test for both kinds of connection.
      connection->Send(Pattern(offset, size));
      offset += size;
    }
    if (outgoing) {
      connection->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
    } else {
      const uint16_t port = Listen();
      client = testing::ConnectLoopback(port);
      ASSERT_GE(client, 0);
      connection->Accept(Accepted(0));
    }
    // A flush-and-close keeps the connection alive on its own.
    connection->CloseAfterFlush();
    // The test gives up its reference while data may still be queued. The weak pointer later shows
    // both that the flush kept the object alive long enough and that it was let go afterwards.
    boost::weak_ptr<ProxyConnection> weak(connection);
    connection.reset();
    if (outgoing) {
      ASSERT_TRUE(sink.WaitReceived(1, std::chrono::seconds(20)));
      EXPECT_EQ(testing::PatternDigest(offset), sink.received()[0]);
      // A reset would mean the socket was torn down abruptly; the close after the flush must look
      // like an ordinary end of stream to the receiver.
      EXPECT_EQ(0, sink.resets());
    } else {
      bool clean = false;
      EXPECT_EQ(testing::PatternDigest(offset), testing::ReadToEnd(client, std::chrono::seconds(20), &clean));
      EXPECT_TRUE(clean);
      ::close(client);
      std::lock_guard<std::mutex> lock(accepted_mutex_);
      accepted_.clear();
    }
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  }
}

// With a read-end callback the peer's end of stream ends only reading, ShutdownAfterFlush ends
// only writing (after what is queued), and the connection closes with success once both have.
TEST_F(ProxyConnectionTest, EachDirectionEndsOnItsOwnAndTheConnectionClosesWhenBothHave) {
  const uint64_t kFromTarget = (1 << 20) + 5;
  const uint64_t kToTarget = 200003;
  for (bool target_first : {true, false}) {
    SCOPED_TRACE(target_first ? "target ends first" : "this side ends first");
    // HalfSource sends its data and ends its side before this side has sent anything, while with
    // AfterEnd this side's shutdown comes first. Both orders must lead to the same final checks.
    BulkTarget target(target_first ? BulkTarget::HalfSource : BulkTarget::AfterEnd, kFromTarget);
    Events events;
    std::atomic<int> read_ends{0};
    auto connection = boost::make_shared<ProxyConnection>(6, Target(target.port()), *env_.transport());
    EXPECT_TRUE(connection->CanShutdownSending());
    connection->SetOnClose(events.Closer());
    // Set before Start, so that an end of stream arriving right after the connect already finds
    // the callback. Having it is what makes the peer's end stop reading instead of closing the
    // connection.
    connection->SetOnReadEnd([&] { ++read_ends; });
    net::ConnectionOptions options;
    options.half_close = true;
    connection->Start(events.Reader(), options);
    if (target_first) {
      // By now reading is over, yet the connection must still be Connected with no close reported,
      // since the sending direction has not ended.
      ASSERT_TRUE(WaitUntil([&] { return read_ends == 1; }, std::chrono::seconds(20)));
      EXPECT_EQ(testing::PatternDigest(kFromTarget), events.Read());
      EXPECT_EQ(ProxyConnection::Connected, connection->state());
      EXPECT_EQ(0, events.Closes());
    }
    connection->Send(Pattern(0, kToTarget));
    connection->ShutdownAfterFlush();
    connection->Send(Pattern(kToTarget, 10));  // after the shutdown: dropped
    ASSERT_TRUE(target.WaitReceived(1, std::chrono::seconds(20)));
    // The digest covers 200003 bytes, so it also proves that the ten bytes sent after the shutdown
    // never reached the target.
    EXPECT_EQ(testing::PatternDigest(kToTarget), target.received()[0]);
    ASSERT_TRUE(WaitUntil([&] { return events.Closes() == 1; }, std::chrono::seconds(20)));
    // When both directions have ended in order, the close carries no error, unlike the eof
    // reported when no read-end callback is set.
    EXPECT_FALSE(events.close_error) << events.close_error.message();
    EXPECT_EQ(1, read_ends.load());
    EXPECT_EQ(testing::PatternDigest(kFromTarget), events.Read());
    EXPECT_EQ(0, target.resets());
  }
}

TEST_F(ProxyConnectionTest, StartIsRefusedOnAnAcceptedConnectionAndTheSecondTime) {
  testing::LogCapture logs;
  BulkTarget silent(BulkTarget::Silent);
  auto accepted = boost::make_shared<ProxyConnection>(3);
  // A connection built without a target is waiting for Accept and is already in Connecting, so
  // Start has nothing to open and must leave the state as it was.
  accepted->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  EXPECT_TRUE(logs.FindText("ProxyConnection[3] Start - skipping in Connecting state"));
  EXPECT_EQ(ProxyConnection::Connecting, accepted->state());

  auto outgoing = boost::make_shared<ProxyConnection>(4, Target(silent.port()), *env_.transport());
  outgoing->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  // The second Start must find the connection Connected; without this wait it could meet
  // Connecting and log a different state name.
  ASSERT_TRUE(WaitUntil([&] { return outgoing->state() == ProxyConnection::Connected; }));
  outgoing->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  EXPECT_TRUE(logs.FindText("ProxyConnection[4] Start - skipping in Connected state"));
  EXPECT_TRUE(silent.WaitAccepted(1, std::chrono::seconds(10)));
  // A single accepted connection shows that the refused Start did not open a second socket to the
  // target.
  EXPECT_EQ(1, silent.accepted());
  outgoing->Close();
}

TEST_F(ProxyConnectionTest, ReadBeforeTheConnectOnlyStoresTheHandler) {
  // Three full reads and 17 bytes more, so the transfer needs repeated reads and ends on a partial
  // one.
  BulkTarget source(BulkTarget::Source, 3 * ProxyConnection::kReadSize + 17);
  Events events;
  auto connection = boost::make_shared<ProxyConnection>(5, Target(source.port()), *env_.transport());
  connection->SetOnClose(events.Closer());
  connection->Read(events.Reader());  // Init: ignored
  // Unlike Read, Send is accepted in Init: the byte is queued and goes out once connected, and it
  // is what makes the source start sending.
  connection->Send(Pattern(0, 1));    // the target's request
  connection->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  connection->Read(events.Reader());  // Connecting: stored, read once connected
  ASSERT_TRUE(WaitUntil([&] { return events.Closes() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(testing::PatternDigest(3 * ProxyConnection::kReadSize + 17), events.Read());
  // No read-end callback is set here, so the peer's end of stream closes the whole connection and
  // eof is passed on as the reason.
  EXPECT_EQ(boost::asio::error::eof, events.close_error);
  EXPECT_GE(events.reads, 1);
}

TEST_F(ProxyConnectionTest, PeerCloseClosesOnceWithEndOfStreamAndNoRead) {
  testing::LogCapture logs;
  const uint16_t port = Listen();
  const int client = testing::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  Events events;
  auto connection = boost::make_shared<ProxyConnection>(6);
  connection->SetOnClose(events.Closer());
  connection->Accept(Accepted(0));
  connection->Read(events.Reader());
  // The first Read is still outstanding, so this one is refused and logged as PRX5. The first
  // stays in force, which is how the peer's close is noticed below.
  connection->Read(events.Reader());
  EXPECT_TRUE(logs.FindTag("errorCode:PRX5"));
  ::close(client);
  ASSERT_TRUE(WaitUntil([&] { return events.Closes() == 1; }));
  EXPECT_EQ(boost::asio::error::eof, events.close_error);
  // End of stream goes to the close callback alone; the read handler is not called with an empty
  // buffer.
  EXPECT_EQ(0, events.reads);
  auto line = logs.FindText("ProxyConnection[6] ReadCallback - closing connection");
  ASSERT_TRUE(line);
  EXPECT_EQ(log_level::kDebug, line->level);

  // Later operations find it closed: one callback, dropped sends, no new read.
  connection->Close();
  connection->Send(Pattern(0, 10));
  EXPECT_EQ(1, events.Closes());
  EXPECT_TRUE(logs.FindText("ProxyConnection[6] ignoring close in Closed state"));
  EXPECT_TRUE(logs.FindText("ProxyConnection[6] Send - skipping frame in Closed state"));
}

TEST_F(ProxyConnectionTest, CloseTwiceRunsTheCallbackOnceAndClosesTheSocket) {
  const uint16_t port = Listen();
  const int client = testing::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  Events events;
  auto connection = boost::make_shared<ProxyConnection>(7);
  connection->SetOnClose(events.Closer());
  connection->Accept(Accepted(0));
  connection->Read(events.Reader());
  connection->Close();
  connection->Close();
  // Checked without waiting because the callback runs inside the first Close. A close asked for by
  // this side carries no error.
  EXPECT_EQ(1, events.Closes());
  EXPECT_FALSE(events.close_error);
  // `accepted_` still refers to the net connection, so the client sees the end because Close shut
  // the socket, not because a last reference went away.
  EXPECT_TRUE(testing::WaitPeerClosed(client, std::chrono::seconds(10)));
  ::close(client);
}

// The read's completion is held by an in-memory connection until after Close.
TEST_F(ProxyConnectionTest, AReadCompletingAfterCloseIsIgnoredAndIssuesNoRead) {
  testing::LogCapture logs;
  testing::MemoryConnectionPair pair = testing::MakeMemoryConnectionPair(env_.dispatcher());
  // Holding starts before the read is issued, so its completion cannot be delivered ahead of
  // Close.
  pair.server->SetHoldCompletions(true);
  Events events;
  auto connection = boost::make_shared<ProxyConnection>(10);
  connection->Accept(pair.server);
  connection->Read(events.Reader());
  boost::intrusive_ptr<SharedBuffer> bytes(new SharedBuffer(reinterpret_cast<const uint8_t*>("late"), 4));
  pair.client->Write(bytes, [](const boost::system::error_code&, size_t) {});
  // Waits until the completion exists but is held back. Closing sooner would test a cancelled read
  // instead of one that finished with data.
  ASSERT_TRUE(WaitUntil([&] { return pair.server->HeldCount() > 0; }));
  connection->Close();
  pair.server->SetHoldCompletions(false);
  ASSERT_TRUE(WaitUntil([&] { return logs.CountText("ProxyConnection[10] ignoring ReadCallback in non-connected state") > 0; }));
  // The count stays at the one read issued before Close; a connected stream would have issued the
  // next read after this completion.
  EXPECT_EQ(1, pair.server->Reads());
  EXPECT_EQ(0, events.reads);
}

TEST_F(ProxyConnectionTest, DrainGivesUpAfterTheStallLimitAgainstAPeerThatStopsReading) {
  BulkTarget silent(BulkTarget::Silent);
  Events events;
  auto connection = boost::make_shared<ProxyConnection>(8, Target(silent.port()), *env_.transport());
  // Must come before the drain starts, so that the stall timer runs on the environment's manual
  // clock and Advance can reach it.
  connection->SetTimerFactory(&env_.timers());
  connection->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  ASSERT_TRUE(WaitUntil([&] { return connection->state() == ProxyConnection::Connected; }));
  // Far more than the socket buffers hold, so the write never completes.
  connection->Send(Pattern(0, 64 << 20));
  connection->CloseAfterFlush();
  connection->Send(Pattern(0, 10));  // dropped while draining
  // Stops one second short of the limit, where the drain must still be waiting; the second Advance
  // reaches the limit exactly. The final state is polled, since the timer's work may finish on
  // another thread.
  env_.Advance(ProxyConnection::kDrainStallLimit - std::chrono::seconds(1));
  EXPECT_NE(ProxyConnection::Closed, connection->state());
  env_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitUntil([&] { return connection->state() == ProxyConnection::Closed; }));
}

TEST_F(ProxyConnectionTest, ATransportThatCannotMakeTheConnectionClosesAtOnce) {
  testing::LogCapture logs;
  Events events;
  // A control byte in the host: the transport refuses the endpoint.
  auto connection =
      boost::make_shared<ProxyConnection>(9, net::Endpoint(std::string("tcp://127.0.0.1\x01:80")), *env_.transport());
  // Set before Start because the failure is reported from within that call, as the checks below
  // show by not waiting.
  connection->SetOnClose(events.Closer());
  connection->Start(ProxyConnection::ReadHandler(), net::ConnectionOptions());
  EXPECT_EQ(ProxyConnection::Closed, connection->state());
  EXPECT_EQ(1, events.Closes());
  EXPECT_TRUE(events.close_error);
  auto line = logs.FindTag("errorCode:PRX1");
  ASSERT_TRUE(line);
  EXPECT_NE(std::string::npos, line->text.find("ProxyConnection[9] Couldn't get connection: "));
}

// What the client end of a memory pair receives, read after read, on the pair's dispatcher.
struct MemoryReader {
  struct State {
    std::mutex mutex;
    Digest got;
  };
  // Shared with the pending read's completion, which may run after the MemoryReader itself has
  // gone out of scope.
  std::shared_ptr<State> state = std::make_shared<State>();

  // Each completion issues the next read, and the chain stops at the first error, such as the one
  // from closing the pair. The lambda holds the connection and the buffer, keeping both alive
  // while a read is pending.
  static void ReadNext(const boost::shared_ptr<net::Connection>& end, const std::shared_ptr<State>& state) {
    boost::intrusive_ptr<SharedBuffer> buffer(new SharedBuffer());
    buffer->resize(1 << 16);
    end->ReadSome(buffer, [end, state, buffer](const boost::system::error_code& error, size_t n) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Counts the `n` bytes received, not the buffer's 65536, so short reads add nothing extra.
        // The lock is released before the next read is issued, so a completion can take it again.
        state->got.Add(buffer->data(), n);
      }
      if (!error) ReadNext(end, state);
    });
  }
  Digest Got() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->got;
  }
};

// Many chunks of mixed sizes, each way at once, arrive whole and in order, however the link cuts
// the writes and reads: reads hand over exactly their bytes (a short read after a long one carries
// nothing of the earlier one) and sends queued behind a write go out in order.
TEST_F(ProxyConnectionTest, MixedChunksKeepTheirBytesAndOrderBothWays) {
  struct Case {
    size_t read_chunk;   // the proxy end's reads get at most this (0: what is there)
    size_t write_chunk;  // the proxy end's writes reach the client in such pieces (0: whole)
    int rounds;          // of the size table, each way
    bool long_chunks;    // the table with chunks longer than a read
  };
  // Every piece costs a completion (slow under the sanitizers), so fine cuts move short chunks.
  const Case cases[] = {{0, 0, 3, true}, {1, 0, 2, false}, {0, 1, 2, false}, {7, 5, 2, false}, {70000, 3000, 1, true}};
  // One round of the long table is 200577 bytes and one of the short table 4717. Cut into single
  // bytes, two short rounds already cost 9434 completions each way, against 401154 for the long
  // table.
  const std::vector<size_t> long_sizes = {1, 3, 70000, 2, 65024, 1, 5, 65536, 4, 1};
  const std::vector<size_t> short_sizes = {1, 3, 700, 2, 1, 5, 4000, 4, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.read_chunk) + "/" + ::testing::PrintToString(c.write_chunk));
    testing::MemoryFaults server;
    server.read_chunk = c.read_chunk;
    server.write_chunk = c.write_chunk;
    // The faults apply to the server end, which the proxy connection owns; the client end reads
    // and writes without cuts.
    testing::MemoryConnectionPair pair = testing::MakeMemoryConnectionPair(env_.dispatcher(), testing::MemoryFaults(), server);
    Events events;
    auto connection = boost::make_shared<ProxyConnection>(12);
    connection->Accept(pair.server);
    connection->Read(events.Reader());
    MemoryReader reader;
    MemoryReader::ReadNext(pair.client, reader.state);
    uint64_t offset = 0;
    for (int round = 0; round < c.rounds; ++round) {
      for (size_t size : c.long_chunks ? long_sizes : short_sizes) {
        // Both directions send the same pattern at the same offsets, so one expected digest serves
        // for both.
        pair.client->Write(Pattern(offset, size), [](const boost::system::error_code&, size_t) {});
        connection->Send(Pattern(offset, size));
        offset += size;
      }
    }
    const Digest expected = testing::PatternDigest(offset);
    // Waits for at least `offset` bytes instead of an exact match, so surplus bytes end the wait
    // too and then fail the digest comparison at once.
    EXPECT_TRUE(WaitUntil([&] { return events.Read().bytes >= offset && reader.Got().bytes >= offset; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(expected, events.Read());
    EXPECT_EQ(expected, reader.Got());
    connection->Close();
    pair.client->Close(net::CloseReason::Unknown);
  }
}

// A read and a write that complete after the object is gone are logged with its name.
TEST_F(ProxyConnectionTest, CompletionsReachingADestroyedConnectionAreLoggedWithItsName) {
  testing::LogCapture logs;
  testing::MemoryConnectionPair pair = testing::MakeMemoryConnectionPair(env_.dispatcher());
  pair.server->SetHoldCompletions(true);
  Events events;
  // The id lies above 2147483647, the largest signed 32-bit value, so the log text also shows that
  // it is printed as unsigned; as signed it would read -294967296.
  auto connection = boost::make_shared<ProxyConnection>(4000000000u);
  connection->Accept(pair.server);
  connection->Read(events.Reader());
  connection->Send(Pattern(0, 3));
  pair.client->Write(Pattern(0, 2), [](const boost::system::error_code&, size_t) {});
  // One held completion is for the read and one for the write. Both must be pending before the
  // object goes, or one of the two expected lines would be missing.
  ASSERT_TRUE(WaitUntil([&] { return pair.server->HeldCount() >= 2; }));
  // This is the last reference: the pending operations do not keep the connection alive, so their
  // completions find it destroyed.
  connection.reset();
  pair.server->SetHoldCompletions(false);
  EXPECT_TRUE(WaitUntil([&] {
    return logs.CountText("ProxyConnection[4000000000] ignoring ReadCallback - already destroyed") == 1 &&
           logs.CountText("ProxyConnection[4000000000] ignoring WriteCallback - already destroyed") == 1;
  }));
  EXPECT_EQ(0, events.reads);
}

TEST(ProxyConnectionStateTest, Names) {
  EXPECT_STREQ("Init", to_cstr(ProxyConnection::Init));
  EXPECT_STREQ("Connecting", to_cstr(ProxyConnection::Connecting));
  EXPECT_STREQ("Connected", to_cstr(ProxyConnection::Connected));
  EXPECT_STREQ("Closed", to_cstr(ProxyConnection::Closed));
  // The value 4 matches none of the four states and must give the fallback text.
  EXPECT_STREQ("<ProxyConnection::State::INVALID>", to_cstr(static_cast<ProxyConnection::State>(4)));
}

}  // namespace
}  // namespace proxy
}  // namespace kova

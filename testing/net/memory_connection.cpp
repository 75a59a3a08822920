/*
 * Joins two connection ends in memory, with no sockets, and injects scripted faults. Both ends
 * share one link whose single mutex guards both sides, since a write or close at one end changes
 * the other. A write copies its bytes into the peer's queue and then tries to finish the peer's
 * waiting read; a read is first stored and then served the same way. Work done under the lock only
 * collects callbacks, which are posted to the dispatcher after the lock is released. A peer's
 * close is noticed by a read, once the queued bytes are used up.
 */
#include "testing/net/memory_connection.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>

namespace kova {
namespace testing {
namespace detail {

// One end's half of the link: what the peer wrote for it, its waiting read, its script.
struct MemorySide {
  // A read that waits for data. Fill and Some write into region, while Until uses streambuf and
  // delimiter instead.
  struct PendingRead {
    enum class Kind { Fill, Some, Until };
    Kind kind = Kind::Fill;
    boost::intrusive_ptr<SharedBuffer> buffer;  // keeps the region's storage alive
    array_view<uint8_t> region;
    size_t filled = 0;
    std::shared_ptr<boost::asio::streambuf> streambuf;
    std::string delimiter;
    net::Connection::IoHandler handler;
  };

  MemoryFaults faults;
  std::deque<std::vector<uint8_t>> inbound;  // segments from the peer, the front one partly read
  // Bytes of the front segment already taken; it goes back to 0 whenever that segment is popped.
  size_t front_offset = 0;
  bool closed = false;
  bool stream_ended = false;  // the peer closed: end of stream once `inbound` is read
  net::Connection::CloseHandler on_close;
  boost::optional<PendingRead> read;
  std::vector<boost::function<void()>> held;
  // Counts each read started, refused ones too, so the first is number 1 when compared with
  // fail_read_at.
  int reads = 0;
  int writes = 0;
  // Bytes passed on to the peer so far, measured against drop_after_bytes.
  size_t written = 0;
};

// Shared by both ends, so it lives until the last one is gone. Index 0 is the client and 1 the
// server, which makes 1 - me the other end.
struct MemoryLink {
  explicit MemoryLink(Dispatcher& d) : dispatcher(d) {}

  Dispatcher& dispatcher;
  mutable std::mutex mutex;
  MemorySide sides[2];
};

}  // namespace detail

namespace {

using detail::MemoryLink;
using detail::MemorySide;
using Actions = std::vector<boost::function<void()>>;
using PendingRead = MemorySide::PendingRead;

const boost::system::error_code kNotConnected =
    boost::system::errc::make_error_code(boost::system::errc::not_connected);

size_t Index(net::ConnectionSide side) { return side == net::ConnectionSide::Client ? 0 : 1; }

net::Endpoint EndpointOf(size_t index) {
  return net::Endpoint(index == 0 ? std::string("memory://client") : std::string("memory://server"));
}

// Queues a completion of `side`: held when its script says so, else posted after the lock.
void Complete(MemorySide& side, const boost::function<void()>& completion, Actions& out) {
  // Close handlers do not come through here, so holding completions does not delay them.
  if (side.faults.hold_completions) {
    side.held.push_back(completion);
  } else {
    out.push_back(completion);
  }
}

void CompleteIo(MemorySide& side, const net::Connection::IoHandler& handler, const boost::system::error_code& ec,
                size_t bytes, Actions& out) {
  // An operation without a handler still takes effect; only its result is dropped.
  if (!handler) return;
  Complete(
      side, [handler, ec, bytes] { handler(ec, bytes); }, out);
}

// Call without the mutex, so that a callback can use the connection again without blocking on it.
void Post(MemoryLink& link, Actions& out) {
  for (auto& action : out) link.dispatcher.Post(action);
  out.clear();
}

// Deliver and CloseSide call each other. The recursion ends because both return at once for an end
// that is already closed.
void Deliver(MemoryLink& link, size_t me, Actions& out);

// Under the mutex: closes end `me` and ends the peer's stream.
void CloseSide(MemoryLink& link, size_t me, net::CloseReason reason, Actions& out) {
  MemorySide& side = link.sides[me];
  if (side.closed) return;
  // Set before the peer is touched, so a nested CloseSide on this end does nothing.
  side.closed = true;
  if (side.on_close) {
    // Taken out of the side before it is queued, so it runs at most once and whatever it captured
    // is released afterwards.
    auto on_close = side.on_close;
    side.on_close.clear();
    out.push_back([on_close, reason] { on_close(reason); });
  }
  if (side.read) {
    PendingRead read = std::move(*side.read);
    side.read.reset();
    // Reports what was already copied: a Fill of 10 bytes that had received 4 ends with
    // operation_aborted and 4.
    CompleteIo(side, read.handler, boost::asio::error::operation_aborted, read.filled, out);
  }
  MemorySide& peer = link.sides[1 - me];
  // The peer keeps its queued segments and can still read them. Deliver is needed for a peer whose
  // read is waiting with nothing left to come.
  peer.stream_ended = true;
  Deliver(link, 1 - me, out);
}

// Segments of 5 and 3 bytes with 2 already taken from the front give 8 - 2 = 6.
size_t Available(const MemorySide& side) {
  size_t n = 0;
  for (const auto& segment : side.inbound) n += segment.size();
  return n - side.front_offset;
}

// Copies up to `n` bytes of the front segment to `to`; returns how many.
size_t TakeFront(MemorySide& side, uint8_t* to, size_t n) {
  const std::vector<uint8_t>& front = side.inbound.front();
  // Needs a non-empty queue and never goes past one segment. With a front of 10 bytes, 4 of them
  // taken, a request for 8 returns 6 and pops the segment.
  const size_t take = std::min(n, front.size() - side.front_offset);
  if (take > 0) std::memcpy(to, front.data() + side.front_offset, take);
  side.front_offset += take;
  if (side.front_offset == front.size()) {
    side.inbound.pop_front();
    side.front_offset = 0;
  }
  return take;
}

// Under the mutex: serves end `me`'s waiting read from what has arrived.
void Deliver(MemoryLink& link, size_t me, Actions& out) {
  MemorySide& side = link.sides[me];
  if (!side.read || side.closed) return;
  PendingRead& read = *side.read;
  bool done = false;
  size_t bytes = 0;
  switch (read.kind) {
    case PendingRead::Kind::Fill:
      // Goes across segments and keeps filled between calls, so the read can be completed by
      // several writes. An empty region is done at once.
      while (read.filled < read.region.size() && !side.inbound.empty()) {
        read.filled += TakeFront(side, read.region.data() + read.filled, read.region.size() - read.filled);
      }
      done = read.filled == read.region.size();
      bytes = read.filled;
      break;
    case PendingRead::Kind::Some: {
      // An empty region finishes with 0 bytes even when nothing has arrived.
      if (read.region.size() == 0) {
        done = true;
        break;
      }
      if (side.inbound.empty()) break;
      size_t want = read.region.size();
      // With a region of 100, a read_chunk of 3 and a front segment of 8, this read returns 3 and
      // leaves 5 for the next one.
      if (side.faults.read_chunk != 0) want = std::min(want, side.faults.read_chunk);
      read.filled = TakeFront(side, read.region.data(), want);
      done = true;
      bytes = read.filled;
      break;
    }
    case PendingRead::Kind::Until: {
      // Like asio's read_until, what arrives goes into the streambuf, past the delimiter too.
      const size_t available = Available(side);
      if (available > 0) {
        auto room = read.streambuf->prepare(available);
        uint8_t* to = static_cast<uint8_t*>(room.data());
        size_t copied = 0;
        while (!side.inbound.empty()) copied += TakeFront(side, to + copied, available - copied);
        read.streambuf->commit(copied);
      }
      // The whole streambuf is searched, including bytes left by an earlier read, so the read can
      // finish with nothing new in the queue.
      const auto data = read.streambuf->data();
      const std::string text(static_cast<const char*>(data.data()), data.size());
      // An empty delimiter never matches; such a read ends only when the stream ends or this end
      // closes.
      const size_t at = read.delimiter.empty() ? std::string::npos : text.find(read.delimiter);
      if (at != std::string::npos) {
        done = true;
        // Counts through the delimiter only: for "ab\r\ncd" and "\r\n" the match is at 2 and the
        // result 4, with "cd" left in the streambuf.
        bytes = at + read.delimiter.size();
      }
      break;
    }
  }
  if (done) {
    // read refers to the object inside side.read, so it is moved out before the reset destroys it.
    PendingRead finished = std::move(read);
    side.read.reset();
    CompleteIo(side, finished.handler, boost::system::error_code(), bytes, out);
    return;
  }
  // The end of the stream counts only once the queue is empty, so bytes written before the peer
  // closed are read first.
  if (side.inbound.empty() && side.stream_ended) {
    PendingRead finished = std::move(read);
    side.read.reset();
    // A Fill that got 4 of 10 bytes reports eof with 4. Until reports 0, though the bytes it moved
    // stay in the streambuf.
    const size_t partial = finished.kind == PendingRead::Kind::Until ? 0 : finished.filled;
    // side.read is already cleared, so CloseSide does not abort this read too, and the close
    // handler is queued ahead of the eof.
    CloseSide(link, me, net::CloseReason::ByPeer, out);
    CompleteIo(side, finished.handler, boost::asio::error::eof, partial, out);
  }
}

}  // namespace

MemoryConnection::MemoryConnection(uint32_t id, net::ConnectionSide side, std::shared_ptr<detail::MemoryLink> link)
    : Connection(id, net::ConnectionPriority::Normal), side_(side), link_(std::move(link)) {}

// Does not close this end: without an earlier close the peer sees no end of stream.
MemoryConnection::~MemoryConnection() = default;

void MemoryConnection::SetOnClose(const CloseHandler& handler) {
  std::lock_guard<std::mutex> lock(link_->mutex);
  MemorySide& side = link_->sides[Index(side_)];
  // A handler set after the close is ignored and never called.
  if (!side.closed) side.on_close = handler;
}

boost::shared_ptr<net::StreamSocket> MemoryConnection::Socket() const { return nullptr; }

net::Endpoint MemoryConnection::LocalEndpoint() const { return EndpointOf(Index(side_)); }

net::Endpoint MemoryConnection::RemoteEndpoint() const { return EndpointOf(1 - Index(side_)); }

net::PeerAuthentication MemoryConnection::GetRemoteAuthentication() const { return net::PeerAuthentication(); }

STACK_OF(X509) * MemoryConnection::GetRemoteCertChain() const { return nullptr; }

boost::optional<std::string> MemoryConnection::GetRemotePemCertChain() const { return boost::none; }

bool MemoryConnection::IsActive() const {
  std::lock_guard<std::mutex> lock(link_->mutex);
  return !link_->sides[Index(side_)].closed;
}

net::ConnectionInfo MemoryConnection::GetInfo() const {
  net::ConnectionInfo info;
  info.id = id;
  info.priority = priority;
  info.side = side_;
  info.local_endpoint = LocalEndpoint();
  info.peer_endpoint = RemoteEndpoint();
  // The connect target for a client, the "listening" end for a server: the server's name.
  info.endpoint = EndpointOf(1);
  return info;
}

size_t MemoryConnection::ReleaseHeld() {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    // Swapped out under the lock and posted after it. The hold setting is unchanged, so later
    // completions are held again.
    out.swap(link_->sides[Index(side_)].held);
  }
  const size_t n = out.size();
  Post(*link_, out);
  return n;
}

void MemoryConnection::SetHoldCompletions(bool hold) {
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->sides[Index(side_)].faults.hold_completions = hold;
  }
  // The flag is cleared first, so completions that come in meanwhile are not added to the held
  // list. ReleaseHeld takes the mutex itself, so the lock above must be gone by now.
  if (!hold) ReleaseHeld();
}

size_t MemoryConnection::HeldCount() const {
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->sides[Index(side_)].held.size();
}

int MemoryConnection::Reads() const {
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->sides[Index(side_)].reads;
}

int MemoryConnection::Writes() const {
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->sides[Index(side_)].writes;
}

size_t MemoryConnection::BytesWritten() const {
  std::lock_guard<std::mutex> lock(link_->mutex);
  return link_->sides[Index(side_)].written;
}

void MemoryConnection::ConnectImpl(const ConnectHandler& handler) {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    MemorySide& side = link_->sides[Index(side_)];
    // The ends are linked from the start, so connecting only reports whether this end is still
    // open.
    const boost::system::error_code ec = side.closed ? kNotConnected : boost::system::error_code();
    if (handler) Complete(side, [handler, ec] { handler(ec); }, out);
  }
  Post(*link_, out);
}

void MemoryConnection::AcceptImpl() {}

void MemoryConnection::CloseImpl(net::CloseReason reason) {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    CloseSide(*link_, Index(side_), reason, out);
  }
  Post(*link_, out);
}

void MemoryConnection::WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                                 const IoHandler& handler) {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    const size_t me = Index(side_);
    MemorySide& side = link_->sides[me];
    MemorySide& peer = link_->sides[1 - me];
    // Counted before the checks, so writes to a closed end count too. The first write is number 1,
    // and a fail_write_at of 0 never matches.
    ++side.writes;
    if (side.closed) {
      CompleteIo(side, handler, kNotConnected, 0, out);
    } else if (side.writes == side.faults.fail_write_at) {
      // Closing first queues the close handler ahead of the failed write's completion.
      CloseSide(*link_, me, net::CloseReason::NetworkError, out);
      CompleteIo(side, handler, side.faults.write_error, 0, out);
    } else if (peer.closed) {
      CloseSide(*link_, me, net::CloseReason::NetworkError, out);
      CompleteIo(side, handler, boost::asio::error::broken_pipe, 0, out);
    } else {
      size_t allowed = region.size();
      bool drop = false;
      const size_t mark = side.faults.drop_after_bytes;
      // With a mark of 10, 7 bytes written and a region of 5, 12 reaches the mark, so 3 bytes pass
      // and the link drops. Landing exactly on the mark drops it too. The subtraction cannot wrap,
      // because reaching the mark closes this end and written stays below it until then.
      if (mark != 0 && side.written + region.size() >= mark) {
        allowed = mark - side.written;
        drop = true;
      }
      // Splits the data into segments: 10 bytes with a write_chunk of 4 become 4, 4 and 2. A chunk
      // of 0 arises only when allowed is 0, and then the loop does not run.
      const size_t chunk = side.faults.write_chunk == 0 ? allowed : side.faults.write_chunk;
      for (size_t at = 0; at < allowed; at += chunk) {
        const size_t n = std::min(chunk, allowed - at);
        peer.inbound.emplace_back(region.data() + at, region.data() + at + n);
      }
      side.written += allowed;
      // The peer's waiting read is served before this end closes or reports its own write.
      Deliver(*link_, 1 - me, out);
      if (drop) {
        CloseSide(*link_, me, net::CloseReason::NetworkError, out);
        CompleteIo(side, handler, boost::asio::error::broken_pipe, allowed, out);
      } else {
        // Success means the bytes are queued for the peer, not that it has read them; the queue
        // has no limit here.
        CompleteIo(side, handler, boost::system::error_code(), allowed, out);
      }
    }
  }
  (void)buffer;  // the bytes were copied before this returns
  Post(*link_, out);
}

namespace {

// Under the mutex: the checks every read starts with. Returns false when the read is already
// answered (closed end, a read already waiting, or the scripted failure).
bool StartRead(MemoryLink& link, size_t me, const net::Connection::IoHandler& handler, Actions& out) {
  MemorySide& side = link.sides[me];
  ++side.reads;
  if (side.closed) {
    CompleteIo(side, handler, kNotConnected, 0, out);
    return false;
  }
  if (side.read) {
    // Only one read can wait at a time. The new one is refused and the waiting one is left
    // untouched.
    CompleteIo(side, handler, boost::asio::error::in_progress, 0, out);
    return false;
  }
  if (side.reads == side.faults.fail_read_at) {
    CloseSide(link, me, net::CloseReason::NetworkError, out);
    CompleteIo(side, handler, side.faults.read_error, 0, out);
    return false;
  }
  return true;
}

}  // namespace

void MemoryConnection::ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region,
                                bool complete, const IoHandler& handler) {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    const size_t me = Index(side_);
    if (StartRead(*link_, me, handler, out)) {
      PendingRead read;
      read.kind = complete ? PendingRead::Kind::Fill : PendingRead::Kind::Some;
      read.buffer = buffer;
      read.region = region;
      read.handler = handler;
      // Stored before Deliver runs, so data that is already queued and data that comes later are
      // handled by the same code.
      link_->sides[me].read = std::move(read);
      Deliver(*link_, me, out);
    }
  }
  Post(*link_, out);
}

void MemoryConnection::ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& streambuf,
                                     const std::string& delimiter, const IoHandler& handler) {
  Actions out;
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    const size_t me = Index(side_);
    if (StartRead(*link_, me, handler, out)) {
      PendingRead read;
      read.kind = PendingRead::Kind::Until;
      read.streambuf = streambuf;
      read.delimiter = delimiter;
      read.handler = handler;
      link_->sides[me].read = std::move(read);
      Deliver(*link_, me, out);
    }
  }
  Post(*link_, out);
}

MemoryConnectionPair MakeMemoryConnectionPair(Dispatcher& dispatcher, const MemoryFaults& client,
                                              const MemoryFaults& server) {
  auto link = std::make_shared<detail::MemoryLink>(dispatcher);
  // The faults are set before either connection exists, so no lock is needed.
  link->sides[0].faults = client;
  link->sides[1].faults = server;
  MemoryConnectionPair pair;
  pair.client = boost::make_shared<MemoryConnection>(1, net::ConnectionSide::Client, link);
  pair.server = boost::make_shared<MemoryConnection>(2, net::ConnectionSide::Server, link);
  return pair;
}

size_t DrainLoop(boost::asio::io_context& io) {
  size_t ran = 0;
  for (;;) {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until restart().
    io.restart();
    const size_t n = io.poll();
    // A pass that ran nothing ends the loop. Timers that are not yet due are not waited for.
    if (n == 0) break;
    ran += n;
  }
  // Leaves the context ready for the caller's next run or poll.
  io.restart();
  return ran;
}

}  // namespace testing
}  // namespace kova

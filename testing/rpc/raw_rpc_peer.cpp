/*
 * Builds RPC frames byte by byte, decodes them again through RpcFrame, and moves raw bytes over
 * sockets for tests that need control below the RPC stack. RawRpcPeer is a bare client: its loop
 * thread collects what arrives, and WaitFrames decodes that buffer until enough whole frames are
 * there. ByteRelay sits between two UNIX sockets with one Pump per direction, which the test can
 * pause, swallow or cut. Sockets are used on the loop thread, and the test thread shares the
 * received bytes and pump settings with it under a mutex.
 */
#include "testing/rpc/raw_rpc_peer.h"

#include <sys/socket.h>

#include <cstring>
#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/endpoint.h"
#include "rpc/rpc_frame.h"

namespace kova {
namespace testing {

namespace {

void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The header has 24 bytes: first byte, control size (1), frame size (2), payload size (4), stream
// id (16). With 5 bytes of control, 10 of frame and 100 of payload the result has 139. The control
// must stay within 255 bytes and the frame within 65535, as larger sizes lose their high bits. An
// announced_payload_size of 0xFFFFFFFF stands for the real size; another value lets the header
// disagree with the payload.
std::string LegacyFrameBytes(const boost::uuids::uuid& stream_id, const std::string& stream_control,
                             const std::string& frame, const std::string& payload, bool tentative,
                             uint32_t announced_payload_size) {
  std::string out;
  out.push_back(static_cast<char>(tentative ? 0x81 : 0x00));
  out.push_back(static_cast<char>(stream_control.size()));
  PutLe16(out, static_cast<uint16_t>(frame.size()));
  PutLe32(out, announced_payload_size != 0xFFFFFFFFu ? announced_payload_size : static_cast<uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(stream_id.data), 16);
  out += stream_control + frame + payload;
  return out;
}

// Each chunk is its number, its size and its data, and the size in the header counts these but not
// the 24-byte header itself: one 10-byte chunk gives 18 there and 42 bytes in all. A total_size of
// 0xFFFFFFFF again stands for the real size.
std::string Version2FrameBytes(const boost::uuids::uuid& stream_id,
                               const std::vector<std::pair<uint32_t, std::string>>& chunks, uint32_t total_size) {
  std::string body;
  for (const auto& chunk : chunks) {
    PutLe32(body, chunk.first);
    PutLe32(body, static_cast<uint32_t>(chunk.second.size()));
    body += chunk.second;
  }
  std::string out;
  PutLe32(out, 0x01);
  PutLe32(out, total_size != 0xFFFFFFFFu ? total_size : static_cast<uint32_t>(body.size()));
  out.append(reinterpret_cast<const char*>(stream_id.data), 16);
  return out + body;
}

std::string MessageBytes(const rpc::KovaRpcMessage& message, bool tentative) {
  std::string payload;
  const cbyte_array_view view = message.get_payload();
  if (!view.empty()) payload.assign(reinterpret_cast<const char*>(view.data()), view.size());
  return LegacyFrameBytes(message.stream_id(), message.stream_control().SerializeAsString(),
                          message.frame_header().SerializeAsString(), payload, tentative);
}

// Returns the frames before the first one that is incomplete or fails to parse, so a buffer that
// ends mid-frame is not an error.
std::vector<DecodedFrame> DecodeFrames(const std::string& bytes) {
  std::vector<DecodedFrame> frames;
  size_t offset = 0;
  while (bytes.size() - offset >= rpc::RpcFrame::kHeaderSize) {
    boost::intrusive_ptr<rpc::RpcFrame> frame = rpc::RpcFrame::Allocate(rpc::RpcFrame::FORMAT_UNDEFINED);
    frame->PrepareToReadHeader();
    std::memcpy(frame->header_view.data(), bytes.data() + offset, rpc::RpcFrame::kHeaderSize);
    if (!frame->PrepareToReadBody() || frame->too_big) break;
    const size_t body = frame->body_view.size();
    if (bytes.size() - offset - rpc::RpcFrame::kHeaderSize < body) break;
    if (body) std::memcpy(frame->body_view.data(), bytes.data() + offset + rpc::RpcFrame::kHeaderSize, body);
    if (!frame->ParseBody()) break;
    DecodedFrame decoded;
    decoded.first_byte = static_cast<uint8_t>(bytes[offset]);
    if (!decoded.message.Deserialize(frame)) break;
    const cbyte_array_view payload = decoded.message.get_payload();
    decoded.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    frames.push_back(decoded);
    offset += rpc::RpcFrame::kHeaderSize + body;
  }
  return frames;
}

struct RawRpcPeer::Impl {
  LoopThread loop;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> unix_socket;
  std::unique_ptr<boost::asio::ip::tcp::socket> tcp_socket;
  mutable std::mutex mutex;
  std::string received;
  char buffer[65536];

  int native() { return unix_socket ? unix_socket->native_handle() : tcp_socket->native_handle(); }
  template <class S>
  void ReadLoop(S& socket, RawRpcPeer* owner) {
    // One read is pending at a time, as all of them share buffer; the handler starts the next
    // after copying. Any error ends the loop and sets peer_closed_, our own close included.
    socket.async_read_some(boost::asio::buffer(buffer), [this, &socket, owner](const boost::system::error_code& ec,
                                                                               size_t n) {
      if (ec) {
        owner->peer_closed_ = true;
        return;
      }
      {
        std::lock_guard<std::mutex> guard(mutex);
        received.append(buffer, n);
      }
      ReadLoop(socket, owner);
    });
  }
};

RawRpcPeer::RawRpcPeer(const std::string& endpoint) : impl_(new Impl) {
  net::Endpoint parsed(endpoint);
  impl_->loop.Run([&] {
    boost::system::error_code ec;
    if (parsed.scheme == "unix") {
      impl_->unix_socket.reset(new boost::asio::local::stream_protocol::socket(impl_->loop.io()));
      impl_->unix_socket->connect(
          boost::asio::local::stream_protocol::endpoint(std::string(parsed.path.data(), parsed.path.size())), ec);
      if (!ec) impl_->ReadLoop(*impl_->unix_socket, this);
    } else {
      impl_->tcp_socket.reset(new boost::asio::ip::tcp::socket(impl_->loop.io()));
      impl_->tcp_socket->connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(std::string(parsed.host)), parsed.port), ec);
      if (!ec) impl_->ReadLoop(*impl_->tcp_socket, this);
    }
    connected_ = !ec;
  });
}

RawRpcPeer::~RawRpcPeer() {
  impl_->loop.Run([this] {
    boost::system::error_code ec;
    if (impl_->unix_socket) impl_->unix_socket->close(ec);
    if (impl_->tcp_socket) impl_->tcp_socket->close(ec);
  });
  // Closing aborts the pending read, whose handler still writes to this object; draining lets it
  // run first.
  impl_->loop.Drain();
}

void RawRpcPeer::Write(const std::string& bytes) {
  impl_->loop.Run([&] {
    boost::system::error_code ec;
    if (impl_->unix_socket) boost::asio::write(*impl_->unix_socket, boost::asio::buffer(bytes), ec);
    if (impl_->tcp_socket) boost::asio::write(*impl_->tcp_socket, boost::asio::buffer(bytes), ec);
  });
}

// Ends only the sending direction: the peer sees end of stream, while its answers are still
// collected.
void RawRpcPeer::Close() {
  impl_->loop.Run([this] {
    ::shutdown(impl_->native(), SHUT_WR);
  });
}

void RawRpcPeer::Reset() {
  impl_->loop.Run([this] {
    // Linger on with zero time makes close on a TCP socket send a reset and drop unsent data
    // instead of ending the stream in order.
    struct linger off = {1, 0};
    ::setsockopt(impl_->native(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    boost::system::error_code ec;
    if (impl_->unix_socket) impl_->unix_socket->close(ec);
    if (impl_->tcp_socket) impl_->tcp_socket->close(ec);
  });
}

std::string RawRpcPeer::Received() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->received;
}

bool RawRpcPeer::WaitFrames(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return DecodeFrames(Received()).size() >= count; }, timeout);
}

// One direction of a relayed pair.
struct Pump {
  std::mutex mutex;
  bool paused = false;
  // True while an async read is pending; buffer belongs to that read, so a second must not start.
  bool reading = false;
  bool swallow = false;
  // Bytes still to pass before the cut; the maximum means no cut.
  size_t cut_after = std::numeric_limits<size_t>::max();
  bool reset = false;
  std::string recorded;
  char buffer[65536];
};

struct ByteRelay::Impl : std::enable_shared_from_this<ByteRelay::Impl> {
  using Socket = boost::asio::local::stream_protocol::socket;
  LoopThread loop;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor;
  std::string target;
  std::unique_ptr<Socket> sides[2];  // 0: client side (accepted), 1: server side (connected)
  Pump pumps[2];                      // kToServer reads sides[0], kToClient reads sides[1]

  // Accepts once and isn't called again, so the relay serves a single connection. The server side
  // is connected only then.
  void Accept() {
    auto self = shared_from_this();
    auto socket = std::make_shared<Socket>(loop.io());
    acceptor->async_accept(*socket, [self, socket](const boost::system::error_code& ec) {
      if (ec) return;
      self->sides[0].reset(new Socket(std::move(*socket)));
      self->sides[1].reset(new Socket(self->loop.io()));
      boost::system::error_code connect_error;
      self->sides[1]->connect(boost::asio::local::stream_protocol::endpoint(self->target), connect_error);
      if (connect_error) {
        self->sides[0]->close(connect_error);
        return;
      }
      self->Read(0);
      self->Read(1);
    });
  }

  void Read(int d) {
    Pump& pump = pumps[d];
    {
      std::lock_guard<std::mutex> guard(pump.mutex);
      if (pump.paused || pump.reading || !sides[d]) return;
      pump.reading = true;
    }
    auto self = shared_from_this();
    sides[d]->async_read_some(boost::asio::buffer(pump.buffer), [self, d](const boost::system::error_code& ec,
                                                                          size_t n) { self->OnRead(d, ec, n); });
  }

  // The sockets are closed but kept, because handlers aborted by this still reach them through
  // sides.
  void CloseBoth(bool reset) {
    for (auto& side : sides) {
      if (!side) continue;
      if (reset) {
        struct linger off = {1, 0};
        ::setsockopt(side->native_handle(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
      }
      boost::system::error_code ignored;
      side->close(ignored);
    }
  }

  void OnRead(int d, const boost::system::error_code& ec, size_t n) {
    Pump& pump = pumps[d];
    if (ec) {
      boost::system::error_code ignored;
      // Passes the end of stream on while the other direction keeps running. reading stays true,
      // so Resume can't restart this one.
      if (sides[1 - d]) sides[1 - d]->shutdown(boost::asio::socket_base::shutdown_send, ignored);
      return;
    }
    size_t pass = n;
    bool cut = false;
    bool swallow = false;
    bool reset = false;
    {
      std::lock_guard<std::mutex> guard(pump.mutex);
      pump.reading = false;
      swallow = pump.swallow;
      // Swallowed bytes are neither recorded nor counted towards the cut.
      if (!swallow) {
        // With cut_after 100, a read of 60 passes whole and leaves 40; a next read of 50 passes 40
        // and cuts. The cut comes with the last allowed byte, and a value of 0 cuts at the next
        // read without passing anything.
        if (pump.cut_after <= n) {
          pass = pump.cut_after;
          cut = true;
          reset = pump.reset;
        }
        if (pump.cut_after != std::numeric_limits<size_t>::max()) pump.cut_after -= pass;
        pump.recorded.append(pump.buffer, pass);
      }
    }
    if (swallow) {
      Read(d);
      return;
    }
    boost::system::error_code write_error;
    // Written outside the lock, since a blocked write would otherwise hold up Pause, Recorded and
    // the rest.
    if (pass) boost::asio::write(*sides[1 - d], boost::asio::buffer(pump.buffer, pass), write_error);
    if (cut) {
      CloseBoth(reset);
      return;
    }
    Read(d);
  }
};

ByteRelay::ByteRelay(const std::string& listen_path, const std::string& target_path)
    : impl_(std::make_shared<Impl>()) {
  impl_->target = target_path;
  impl_->loop.Run([&] {
    impl_->acceptor.reset(new boost::asio::local::stream_protocol::acceptor(
        impl_->loop.io(), boost::asio::local::stream_protocol::endpoint(listen_path)));
    impl_->Accept();
  });
}

ByteRelay::~ByteRelay() {
  impl_->loop.Run([this] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->CloseBoth(false);
  });
  // Runs the aborted handlers so that they drop their references to Impl, which owns the loop they
  // run on.
  impl_->loop.Drain();
}

// A read already pending still passes its bytes; after it no new one starts until Resume, so the
// sender's data backs up.
void ByteRelay::Pause(Direction direction) {
  std::lock_guard<std::mutex> guard(impl_->pumps[direction].mutex);
  impl_->pumps[direction].paused = true;
}

void ByteRelay::Resume(Direction direction) {
  {
    std::lock_guard<std::mutex> guard(impl_->pumps[direction].mutex);
    impl_->pumps[direction].paused = false;
  }
  auto impl = impl_;
  // Posted because sides belongs to the loop thread; the copy of impl keeps it alive until then.
  boost::asio::post(impl_->loop.io(), [impl, direction] { impl->Read(direction); });
}

void ByteRelay::Swallow(Direction direction, bool swallow) {
  std::lock_guard<std::mutex> guard(impl_->pumps[direction].mutex);
  impl_->pumps[direction].swallow = swallow;
}

// Counts from this call, not from the start of the connection, and replaces an earlier limit.
void ByteRelay::CutAfter(Direction direction, size_t bytes, bool reset) {
  std::lock_guard<std::mutex> guard(impl_->pumps[direction].mutex);
  impl_->pumps[direction].cut_after = bytes;
  impl_->pumps[direction].reset = reset;
}

std::string ByteRelay::Recorded(Direction direction) const {
  std::lock_guard<std::mutex> guard(impl_->pumps[direction].mutex);
  return impl_->pumps[direction].recorded;
}

}  // namespace testing
}  // namespace kova

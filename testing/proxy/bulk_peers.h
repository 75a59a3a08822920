// In-process peers for bulk transfers through the proxy: a loopback TCP target that, once it
// has read a one-byte request, sends N bytes of a fixed pattern and closes at once (Source), digests everything it receives until
// the end of stream (Sink), echoes (Echo) or accepts and never reads (Silent); one that greets
// first (Banner: kBanner on accept, then echoes), answers only after the end of what it reads
// (AfterEnd: digests to the end, then sends N pattern bytes), or ends its own sending first
// (HalfSource: N pattern bytes, shutdown(SHUT_WR), then digests to the end); and the client
// side helpers that connect, read to the end or write a pattern. Each accepted connection runs
// on its own thread with blocking sockets; every wait has a deadline.
//   kova::testing::BulkTarget target(kova::testing::BulkTarget::Source, 1 << 20);
//   int fd = kova::testing::ConnectLoopback(port_of_the_tunnel);
//   kova::testing::SendRequest(fd);
//   kova::testing::Digest got = kova::testing::ReadToEnd(fd, std::chrono::seconds(30));
//   EXPECT_EQ(kova::testing::PatternDigest(1 << 20), got);
// Threads: any; the target's records are guarded by its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {
namespace testing {

// Byte count and 64-bit FNV-1a of a byte stream.
struct Digest {
  uint64_t bytes = 0;
  uint64_t hash = 14695981039346656037ull;
  void Add(const uint8_t* data, size_t size);
  bool operator==(const Digest& other) const { return bytes == other.bytes && hash == other.hash; }
  bool operator!=(const Digest& other) const { return !(*this == other); }
  std::string ToString() const;
};

// The pattern byte at `offset` (not periodic in 1 MiB, so a lost or repeated chunk shows).
inline uint8_t PatternByte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 131u) ^ (offset >> 9) ^ (offset >> 21));
}
void FillPattern(uint64_t offset, uint8_t* data, size_t size);
// The digest of the first `size` pattern bytes.
Digest PatternDigest(uint64_t size);

// A connected loopback TCP socket to `port`, or -1.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads until the end of stream, an error or the deadline. `clean_end` (optional) tells whether
// the stream ended with an orderly close (not a reset or the deadline).
Digest ReadToEnd(int fd, std::chrono::milliseconds timeout, bool* clean_end = nullptr);
// The one-byte request a Source waits for; false on an error.
bool SendRequest(int fd);
// Writes the first `size` pattern bytes; false on an error.
bool WritePattern(int fd, uint64_t size);
// Writes `size` bytes of one repeated buffer (no pattern to compute); false on an error.
bool WriteBulk(int fd, uint64_t size);
// True when the peer closed (end of stream or reset) within the deadline; data is discarded.
bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout);

class BulkTarget {
 public:
  // Count is a Sink that only counts bytes (no digest), for throughput runs.
  enum Mode { Source, Sink, Echo, Silent, Count, Banner, AfterEnd, HalfSource };
  static constexpr const char* kBanner = "220 ready\r\n";

  // Listens on 127.0.0.1 with a port of its own. Source sends `source_bytes` per connection.
  explicit BulkTarget(Mode mode, uint64_t source_bytes = 0);
  ~BulkTarget();
  BulkTarget(const BulkTarget&) = delete;
  BulkTarget& operator=(const BulkTarget&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Sink, AfterEnd, HalfSource: the digests of the connections that ended, in the order they ended.
  std::vector<Digest> received() const;
  bool WaitReceived(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitAccepted(int count, std::chrono::milliseconds timeout) const;
  // Sink and Echo: connections whose peer reset instead of closing.
  int resets() const { return resets_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Mode mode_;
  const uint64_t source_bytes_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> resets_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Digest> received_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testing
}  // namespace kova

/*
 * Moves known byte streams over loopback TCP and checks them by length and hash instead of keeping
 * the data. Client helpers connect, send a request, write or read to the end, while a target
 * listens on a kernel-chosen port and serves each accepted connection on its own thread according
 * to its mode. Both ends compute the same pattern from absolute offsets, so a received digest can
 * be compared with one made locally. Worker threads share the target's mutex for the descriptor
 * list and the recorded digests, and a wake pipe plus socket shutdowns bring them home on
 * destruction.
 */
#include "testing/proxy/bulk_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "testing/outside_program.h"
#include "testing/wait_until.h"

namespace kova {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because poll takes a negative timeout as "wait forever"; a passed deadline thus
// becomes one immediate check. Fractions are dropped, so 0.4 ms left also gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on timeout.
bool PollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    // Also reached on hangup or error, so true means the next recv will not block, not that data
    // is there.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Continues from the stored hash, so the split into calls does not matter: adding "ab" equals
// adding "a", then "b".
void Digest::Add(const uint8_t* data, size_t size) {
  uint64_t h = hash;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  hash = h;
  bytes += size;
}

std::string Digest::ToString() const {
  // The longest text is 46 characters (20 digits for the count, 16 for the hash, 10 fixed) plus
  // the terminator.
  char text[64];
  std::snprintf(text, sizeof(text), "{%llu bytes, %016llx}", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(hash));
  return text;
}

// The low byte of offset * 131 alone repeats every 256 bytes; the shifted terms tell blocks apart.
// Offset 0 gives 0, while offset 512 gives 0 ^ 1 = 1.
void FillPattern(uint64_t offset, uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) data[i] = PatternByte(offset + i);
}

Digest PatternDigest(uint64_t size) {
  Digest digest;
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    // A size of 70000 is done as 65536 and then 4464 bytes. Size 0 skips the loop and equals the
    // digest of a peer that received nothing.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    FillPattern(done, chunk.data(), n);
    digest.Add(chunk.data(), n);
    done += n;
  }
  return digest;
}

int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  // Waits for the listener itself instead of retrying refused connects.
  if (!WaitUntil([port] { return LoopbackPortListening(port); }, timeout)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

Digest ReadToEnd(int fd, std::chrono::milliseconds timeout, bool* clean_end) {
  // One deadline covers the whole stream, so a peer trickling data cannot extend it. Whatever
  // arrived before a timeout or error is still returned.
  const Clock::time_point deadline = Clock::now() + timeout;
  Digest digest;
  std::vector<uint8_t> buffer(1 << 16);
  if (clean_end) *clean_end = false;
  for (;;) {
    if (!PollFor(fd, POLLIN, deadline)) return digest;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      if (clean_end) *clean_end = true;
      return digest;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return digest;
    }
    digest.Add(buffer.data(), static_cast<size_t>(n));
  }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the test process.
bool SendRequest(int fd) { return ::send(fd, "?", 1, MSG_NOSIGNAL) == 1; }

bool WritePattern(int fd, uint64_t size) {
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    FillPattern(done, chunk.data(), n);
    size_t off = 0;
    // send may take only part of the chunk; the rest must go out before the next chunk is
    // computed, or the pattern would have a gap.
    while (off < n) {
      const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  return true;
}

bool WriteBulk(int fd, uint64_t size) {
  // Shared by all callers, and const, so threads can send from it together. Since every byte is
  // equal, a short send needs no offset: the next round starts at the front again.
  static const std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint64_t>(w);
  }
  return true;
}

bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    if (!PollFor(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    // A reset counts as closed too; only the deadline or a failed poll gives false.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

BulkTarget::BulkTarget(Mode mode, uint64_t source_bytes) : mode_(mode), source_bytes_(source_bytes) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("BulkTarget: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  // The port stays 0, so the kernel picks one at bind and getsockname reads it back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("BulkTarget: bind or listen failed");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) throw std::runtime_error("BulkTarget: pipe failed");
  // Started last, since the loop uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

BulkTarget::~BulkTarget() {
  stopping_ = true;
  (void)!::write(wake_fd_[1], "x", 1);
  // Joined first: afterwards nothing adds to workers_ or open_fds_, so the joins below can walk
  // workers_ without the lock. The lock must be free by then, because each worker takes it to
  // finish.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes workers blocked in a read or write.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

std::vector<Digest> BulkTarget::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool BulkTarget::WaitReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool BulkTarget::WaitAccepted(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_.load() >= count; });
}

void BulkTarget::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read; seeing it is enough to end the loop.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Held until the worker is stored, so Serve cannot look for its descriptor before it is
    // listed, and a WaitAccepted caller cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    ++accepted_;
    changed_.notify_all();
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void BulkTarget::Serve(int fd) {
  switch (mode_) {
    case Source: {
      // Reads the request first: closing with unread bytes would reset the connection.
      char request = 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) == 1 && ::recv(fd, &request, 1, 0) == 1) WritePattern(fd, source_bytes_);
      break;
    }
    case Sink: {
      bool clean = false;
      Digest digest = ReadToEnd(fd, std::chrono::minutes(10), &clean);
      // Any end other than end of stream counts here, the ten-minute limit included.
      if (!clean) ++resets_;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(digest);
      changed_.notify_all();
      break;
    }
    case Count: {
      std::vector<uint8_t> buffer(1 << 20);
      Digest digest;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) ++resets_;
          break;
        }
        // The hash keeps its starting value, so compare only `bytes` in this mode.
        digest.bytes += static_cast<uint64_t>(n);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(digest);
      changed_.notify_all();
      break;
    }
    case Banner:
    case Echo: {
      if (mode_ == Banner) ::send(fd, kBanner, std::strlen(kBanner), MSG_NOSIGNAL);
      std::vector<uint8_t> buffer(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
          const ssize_t w = ::send(fd, buffer.data() + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
      break;
    }
    case AfterEnd:
    case HalfSource: {
      if (mode_ == HalfSource) {
        WritePattern(fd, source_bytes_);
        ::shutdown(fd, SHUT_WR);
      }
      bool clean = false;
      Digest digest = ReadToEnd(fd, std::chrono::minutes(10), &clean);
      if (!clean) ++resets_;
      // Sent before the digest is recorded, so WaitReceived returns only after the answer was
      // written or failed.
      if (mode_ == AfterEnd && clean) WritePattern(fd, source_bytes_);
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(digest);
      changed_.notify_all();
      break;
    }
    case Silent: {
      // Holds the connection, reading nothing, until the peer goes or the target stops.
      pollfd p{fd, POLLRDHUP, 0};
      while (!stopping_ && ::poll(&p, 1, 50) == 0) {
      }
      break;
    }
  }
  // Unlisting and closing happen under one lock, so the destructor never shuts down a descriptor
  // number already reused. The locks taken in the cases above ended with their blocks; the mutex
  // is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (*it == fd) {
      open_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
}

}  // namespace testing
}  // namespace kova

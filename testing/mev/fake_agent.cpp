/*
 * Runs a small TCP server on one thread that polls a wake pipe, the listener and the connections,
 * then records and acks the client frames it reads. Test threads steer it through settings guarded
 * by mutex_ and write to the client themselves under writeMutex_, so frames from different threads
 * do not mix. The current descriptor sits in the atomic connFd_, and whoever swaps it out for -1
 * takes over its disposal. A byte in the wake pipe makes the loop rebuild its poll set at once.
 * Waiting methods poll the recorded state and are nudged by changed_.
 */
#include "testing/mev/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova {
namespace testing {

using ostrim::kova::mev::MevServerV2Msg;

// If the pipe cannot be made, both ends stay -1; poll() ignores negative descriptors, so the loop
// then relies on its time-out alone. The thread starts in the body because Run() uses members
// declared after thread_, such as late_, which must be built first.
FakeMevAgent::FakeMevAgent() {
  if (pipe(wakeFds_) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

// The join comes before any descriptor is closed, so the loop can no longer be using one.
// StopListening() moves the current connection to toClose_, which is why that list is emptied
// after it.
FakeMevAgent::~FakeMevAgent() {
  stop_.store(true);
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "x", 1);
  thread_.join();
  StopListening();
  for (int fd : toClose_) close(fd);
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

// The length goes out most significant byte first: 300 becomes the bytes 0, 0, 1, 44. It is not
// checked against any payload, so a test can announce a length that does not match what follows.
std::string FakeMevAgent::Header(const std::string& magic, uint32_t length) {
  std::string out = magic;
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  return out;
}

std::string FakeMevAgent::Frame(const MevServerV2Msg& msg) {
  std::string payload = msg.SerializeAsString();
  return Header("MEVSERVER", static_cast<uint32_t>(payload.size())) + payload;
}

bool FakeMevAgent::Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    // close() may change errno, and the caller is promised the reason for the failed bind or
    // listen.
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listenFd_ = fd;
  }
  (void)!write(wakeFds_[1], "x", 1);
  return true;
}

void FakeMevAgent::StopListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  for (const auto& kept : earlier_) close(kept.first);
  earlier_.clear();
  // The exchange hands the descriptor to one party only. It is shut down here, which ends a
  // blocked recv() on the agent thread, but closed later: closing now could let its number be
  // reused while that thread still reads from it.
  int fd = connFd_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    toClose_.push_back(fd);
  }
}

void FakeMevAgent::ShutDownLater(int fd) {
  {
    // Taking the write lock first lets a write in progress finish, so a close does not cut a frame
    // in half. The lock is released before mutex_ is taken, so the two are not held together.
    std::lock_guard<std::mutex> write(writeMutex_);
    shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  toClose_.push_back(fd);
}

// Both values change under one lock, so Ack() cannot pair a new mode with an old delay.
void FakeMevAgent::SetAckMode(AckMode mode, std::chrono::milliseconds lateBy) {
  std::lock_guard<std::mutex> lock(mutex_);
  ackMode_ = mode;
  lateBy_ = lateBy;
}

// Consulted only when a connection is accepted; turning it off does not close connections already
// kept.
void FakeMevAgent::SetKeepEarlierConnections(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepEarlier_ = keep;
}

void FakeMevAgent::SetReading(bool reading) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = reading;
  }
  (void)!write(wakeFds_[1], "x", 1);
}

void FakeMevAgent::SetDraining(bool draining) { draining_.store(draining); }

// A chunk of 0 turns slow reading off. ReadSome() looks at the values before each recv(), so a
// change takes effect even in the middle of a frame.
void FakeMevAgent::SetSlowReading(size_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  slowChunk_ = chunk;
  slowPause_ = pause;
}

// The caller must hold writeMutex_. send() may take only part of the bytes, hence the loop; on
// false, some of them may already have gone out. MSG_NOSIGNAL turns a write to a closed peer into
// an error instead of a SIGPIPE that would end the test process.
bool FakeMevAgent::WriteLocked(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool FakeMevAgent::SendMessage(const MevServerV2Msg& msg) { return WriteRaw(Frame(msg)); }

bool FakeMevAgent::Push(const std::vector<ostrim::kova::mev::MevServerNotifyMsg>& notifications) {
  MevServerV2Msg msg;
  for (const auto& n : notifications) *msg.add_notifications() = n;
  return SendMessage(msg);
}

// The write lock is held across all the pauses, so an ack cannot land between two bytes; acks and
// CloseConnection() wait until the last byte is out.
bool FakeMevAgent::WriteRaw(const std::string& bytes, std::chrono::milliseconds pauseEachByte) {
  int fd = connFd_.load();
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (pauseEachByte.count() == 0) return WriteLocked(fd, bytes);
  for (char c : bytes) {
    if (!WriteLocked(fd, std::string(1, c))) return false;
    std::this_thread::sleep_for(pauseEachByte);
  }
  return true;
}

void FakeMevAgent::CloseConnection() {
  int fd = connFd_.exchange(-1);
  if (fd >= 0) ShutDownLater(fd);
  (void)!write(wakeFds_[1], "x", 1);
}

// Returns fewer bytes than wanted only on end of stream or an error, so callers compare the result
// with the wanted size. With a chunk of 40, a read of 100 bytes asks for 40, 40 and 20 at most.
// The lock covers only the copying of the settings, not the recv() or the sleep, so other threads
// are not held up.
size_t FakeMevAgent::ReadSome(int fd, char* data, size_t want) {
  size_t got = 0;
  while (got < want) {
    size_t chunk = want - got;
    std::chrono::milliseconds pause(0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (slowChunk_ > 0 && chunk > slowChunk_) chunk = slowChunk_;
      if (slowChunk_ > 0) pause = slowPause_;
    }
    ssize_t n = recv(fd, data + got, chunk, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

// Returns false when the connection should be dropped: a short read or a refused length. A payload
// that does not parse is still recorded, with parsed false, and the connection goes on.
bool FakeMevAgent::ReadFrame(int fd, int connection) {
  char header[13];
  if (ReadSome(fd, header, sizeof(header)) != sizeof(header)) return false;
  // Bytes 9 to 12 follow the nine magic bytes, which are kept in the record but not compared. The
  // step through uint8_t stops a byte of 0x80 or more from being sign-extended and spoiling the
  // higher bits.
  uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(header[9])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(header[10])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(header[11])) << 8) |
                    static_cast<uint32_t>(static_cast<uint8_t>(header[12]));
  // Checked before the payload buffer is allocated, so a wild length cannot claim up to 4 GiB.
  if (length > 4194304) return false;
  std::string payload(length, '\0');
  if (ReadSome(fd, &payload[0], length) != length) return false;
  ClientFrame frame;
  frame.header.assign(header, sizeof(header));
  frame.length = length;
  frame.arrived = std::chrono::steady_clock::now();
  frame.arrivedWall = std::chrono::system_clock::now();
  frame.parsed = frame.msg.ParseFromString(payload);
  bool wantsAck = false;
  if (frame.msg.has_metric()) {
    wantsAck = frame.msg.metric().options().with_ack();
  } else if (frame.msg.has_event() || frame.msg.has_collected_metric()) {
    wantsAck = true;
  }
  // The frame is moved into frames_ below, and Ack() still needs the message. Recording comes
  // before the ack, so a client that has seen its ack can count on the frame being listed.
  ostrim::kova::mev::MevClientV2Msg copy = frame.msg;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame.connection = connection;
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
  if (wantsAck) Ack(fd, copy);
  return true;
}

void FakeMevAgent::Ack(int fd, const ostrim::kova::mev::MevClientV2Msg& client) {
  AckMode mode;
  std::chrono::milliseconds lateBy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = ackMode_;
    lateBy = lateBy_;
  }
  if (mode == AckMode::kNever) return;
  MevServerV2Msg ack;
  ack.mutable_ack()->set_sequence(client.sequence());
  ack.mutable_ack()->set_timestamp(mode == AckMode::kWrongTimestamp ? client.timestamp() + 1 : client.timestamp());
  // A late ack is queued without its descriptor; Run() sends it to whichever connection is current
  // when it falls due.
  if (mode == AckMode::kLate) {
    std::lock_guard<std::mutex> lock(mutex_);
    late_.push_back(LateAck{std::chrono::steady_clock::now() + lateBy, ack});
    return;
  }
  // One lock spans both writes, so nothing comes between the two copies of a doubled ack.
  std::lock_guard<std::mutex> lock(writeMutex_);
  WriteLocked(fd, Frame(ack));
  if (mode == AckMode::kTwice) WriteLocked(fd, Frame(ack));
}

// Each pass closes retired descriptors, takes a snapshot of the shared state, polls, sends due
// acks, and then serves the listener, the current connection and the kept ones in that order.
void FakeMevAgent::Run() {
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    int count = 0;
    fds.push_back(pollfd{wakeFds_[0], POLLIN, 0});
    ++count;
    int listenFd;
    bool reading;
    int current;
    std::vector<std::pair<int, int>> kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The agent thread is not reading anything at this point, so descriptors shut down by other
      // threads can be closed here.
      for (int fd : toClose_) close(fd);
      toClose_.clear();
      listenFd = listenFd_;
      reading = reading_;
      // Only this thread accepts, so this count is also the number of the connection loaded into
      // connFd below.
      current = connections_;
      kept = earlier_;
    }
    int connFd = connFd_.load();
    // An index of -1 means the descriptor is not polled. With a listener and a connection the
    // slots are 0 wake pipe, 1 listener, 2 connection, and kept ones from 3; without a listener
    // they move down by one.
    int listenIndex = -1;
    int connIndex = -1;
    if (listenFd >= 0) {
      listenIndex = count;
      fds.push_back(pollfd{listenFd, POLLIN, 0});
      ++count;
    }
    if (connFd >= 0 && reading) {
      connIndex = count;
      fds.push_back(pollfd{connFd, POLLIN, 0});
      ++count;
    }
    size_t keptIndex = static_cast<size_t>(count);
    if (reading) {
      for (const auto& k : kept) fds.push_back(pollfd{k.first, POLLIN, 0});
    } else {
      // Kept connections were not added to fds, so the loop at the end must not index slots for
      // them.
      kept.clear();
    }
    // The time-out bounds how long a due late ack waits when nothing else wakes the loop.
    int n = poll(fds.data(), fds.size(), 20);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      (void)!read(wakeFds_[0], drain, sizeof(drain));
    }
    // Late acks that fell due.
    std::vector<MevServerV2Msg> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = std::chrono::steady_clock::now();
      // Only the front is examined, so an ack queued with a shorter delay waits behind an earlier
      // one that is due later.
      while (!late_.empty() && late_.front().due <= now) {
        due.push_back(late_.front().msg);
        late_.pop_front();
      }
    }
    for (const auto& msg : due) WriteRaw(Frame(msg));
    if (n <= 0) continue;
    if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::lock_guard<std::mutex> lock(mutex_);
        int old = connFd_.exchange(fd);
        if (old >= 0 && keepEarlier_) {
          // connections_ has not been raised yet, so it is still the number of the old connection:
          // when the second client arrives, the first is kept as number 1 and the count then
          // becomes 2.
          earlier_.emplace_back(old, connections_);
        } else if (old >= 0) {
          close(old);
        }
        {
          ++connections_;
          acceptedAt_ = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
      }
    }
    if (connIndex >= 0 && (fds[connIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (draining_.load()) {
        char sink[65536];
        // MSG_DONTWAIT keeps a drained connection from blocking the loop. End of stream or a real
        // error falls through to the drop below, while data or a retry starts the next pass.
        ssize_t got = recv(connFd, sink, sizeof(sink), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      }
      if (connFd_.load() == connFd && (draining_.load() || !ReadFrame(connFd, current))) {
        // The client closed (or sent something unreadable): drop the connection.
        if (connFd_.compare_exchange_strong(connFd, -1)) {
          close(connFd);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++clientClosed_;
          }
          changed_.notify_all();
        }
      }
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!(fds[keptIndex + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (ReadFrame(kept[i].first, kept[i].second)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up again under the lock because StopListening() may have closed and cleared the
      // kept list during the read; an entry that is gone must not be closed twice.
      for (auto it = earlier_.begin(); it != earlier_.end(); ++it) {
        if (it->first != kept[i].first) continue;
        close(it->first);
        earlier_.erase(it);
        ++clientClosed_;
        break;
      }
      changed_.notify_all();
    }
  }
}

std::vector<FakeMevAgent::ClientFrame> FakeMevAgent::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t FakeMevAgent::FrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

// Counts all connections accepted so far, not those open now.
int FakeMevAgent::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool FakeMevAgent::Connected() const { return connFd_.load() >= 0; }

std::chrono::steady_clock::time_point FakeMevAgent::AcceptedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acceptedAt_;
}

int FakeMevAgent::ClientClosedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientClosed_;
}

// The condition runs without mutex_ held, because the getters it calls lock that non-recursive
// mutex themselves. A notification may therefore slip in between the check and the wait, and the
// 10 ms limit makes up for it. The condition is tested before the deadline, so it runs at least
// once even with a deadline of zero.
bool FakeMevAgent::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

// Counts run from construction and are not reset, so to await one more frame pass the earlier
// FrameCount() plus one.
bool FakeMevAgent::WaitForFrames(size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return FrameCount() >= count; }, deadline);
}

bool FakeMevAgent::WaitForConnections(int count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return Connections() >= count; }, deadline);
}

bool FakeMevAgent::WaitForClientClose(int count, std::chrono::milliseconds deadline) const {
  return WaitFor([&] { return ClientClosedCount() >= count; }, deadline);
}

}  // namespace testing
}  // namespace kova

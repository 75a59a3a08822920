/*
 * Keeps a TCP connection to an agent on the loopback address and carries protobuf messages over it
 * both ways. Start arms a repeating timer whose ticks run StartOrConnectProcedure: it connects
 * when the link is down, then posts the announcement to the dispatcher. ConnectSocket starts a
 * receiver thread that reads frames until the link goes down or a newer generation replaces it. An
 * acked send queues an observer under its sequence number, writes its frame and waits while the
 * receiver feeds replies to the ack queue. _linkMutex covers connecting, closing and frame writes;
 * _connected and _generation are atomics that are also read without it.
 */
#include "mev/mev_pm_client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/string_format.h"
#include "mev/detail/agent_message.h"
#include "mev/detail/log_throttle.h"
#include "mev/detail/mev_frame.h"
#include "mev/log.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/reconnect_policy.h"

namespace kova {
namespace mev {

using ostrim::kova::mev::MevClientV2Msg;
using ostrim::kova::mev::MevServerV2Msg;

namespace {

constexpr const char* kAgentAddress = "127.0.0.1";
constexpr int kAgentPort = 1236;
// SendClientMsg frees the frame buffer when its capacity ends above these 65,536 bytes and keeps
// it for the next frame otherwise.
constexpr size_t kKeptFrameCapacity = 64 * 1024;

// An acked send steps both throttles, since it also passes through SendWithoutObserver. They are
// separate because this one resets as soon as a send finds the link up, the other only once an
// acknowledgement arrived.
detail::LogThrottle& WithoutObserverThrottle() {
  static detail::LogThrottle throttle;
  return throttle;
}
detail::LogThrottle& WithObserverThrottle() {
  static detail::LogThrottle throttle;
  return throttle;
}

// Must be held around every use of Instance(), which hands out a reference to the bare shared
// pointer.
std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}
boost::shared_ptr<MevPmClientSocket>& Instance() {
  static boost::shared_ptr<MevPmClientSocket> instance;
  return instance;
}

// No dispatcher catches what a callback throws: nothing may leave the connect procedure.
template <typename Body>
void RunGuarded(Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(log_level::kError).put("MevPmClientSocket::StartOrConnectProcedure: exception %s", e.what());
  } catch (...) {
    KOVA_MEV_LOG(log_level::kError).put("MevPmClientSocket::StartOrConnectProcedure: exception %s", "unknown");
  }
}

}  // namespace

// The name matters only to the call that creates the instance or when `update` is true; otherwise
// the instance keeps the name it has. A rename may tear down the live link while the instance
// mutex is held, so other callers wait here until that is done.
boost::shared_ptr<MevPmClientSocket> MevPmClientSocket::GetInstance(const std::string& name, const bool& update) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!Instance()) {
    Instance() = boost::make_shared<MevPmClientSocket>(name);
  } else if (update) {
    Instance()->UpdateProcName(name);
  }
  return Instance();
}

void MevPmClientSocket::ReleaseInstance() {
  // Declared outside the locked block so that, if this was the last reference, the destructor runs
  // after the mutex is released. It joins the receiver thread, which would otherwise hold up every
  // GetInstance call.
  boost::shared_ptr<MevPmClientSocket> dropped;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    dropped.swap(Instance());
  }
}

void MevPmClientSocket::ReleaseInstanceIfUnused(const boost::shared_ptr<MevPmClientSocket>& link) {
  boost::shared_ptr<MevPmClientSocket> dropped;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    // The comparison keeps the holder of an older link from dropping an instance created since. A
    // non-zero user count means that some Start has not been matched by a Stop yet.
    if (Instance() == link && link->_users.load() == 0) dropped.swap(Instance());
  }
}

MevPmClientSocket::MevPmClientSocket(std::string procName) : MevPmClientConnection(std::move(procName)) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket INIT");
  _ackQueue = boost::make_shared<MevPmClientAckPendingQueue>(100);
  InitializeSequence();
  // The size argument is only a hint that Linux ignores, but it must be greater than zero. The
  // poll set lives as long as the object; sockets are added and removed with each connection.
  _recvPollFd = epoll_create(1);
  if (_recvPollFd < 0) {
    // Without a poll set no receiver can run: ConnectSocket refuses to connect.
    KOVA_MEV_LOG(log_level::kError).put("MevPmClientSocket::MevPmClientSocket: epoll_create failed %d", errno);
  }
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::MevPmClientSocket: _recvPollFd %d", _recvPollFd);
  // A send on a connection the agent closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

MevPmClientSocket::~MevPmClientSocket() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket DEINIT");
  StopSocketConnTimer();
  {
    std::lock_guard<std::recursive_mutex> lock(_linkMutex);
    // Ending a live link from another thread also moves out and joins its receiver, so _receiver
    // is normally empty after this call.
    CloseSocket();
    // A receiver that closed the link itself has ended or is about to.
    if (_receiver.joinable()) {
      // A thread cannot join itself, and destroying a joinable std::thread calls std::terminate,
      // so a destructor that runs on the receiver thread has to detach it.
      if (_receiver.get_id() == std::this_thread::get_id()) {
        _receiver.detach();
      } else {
        _receiver.join();
      }
    }
  }
  // Comes after the join because the receiver passes this descriptor to epoll_wait.
  if (_recvPollFd >= 0) close(_recvPollFd);
  _recvPollFd = -1;
}

void MevPmClientSocket::InitializeSequence() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Numbering begins at a pseudo-random value between 0 and RAND_MAX. srand reseeds the generator
  // that the whole process shares, so other users of rand() are affected too.
  srand(static_cast<unsigned>(now.tv_sec));
  _sequence.store(static_cast<uint64_t>(rand()));
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::InitializeSequence: start sequence %lu", static_cast<unsigned long>(_sequence.load()));
}

uint64_t MevPmClientSocket::GetSequence() {
  // fetch_add returns the value before the increment, so concurrent callers get different numbers:
  // at 41, two calls return 41 and 42 and leave 43. The ack queue finds the waiting observer by
  // this number.
  uint64_t seq = _sequence.fetch_add(1);
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::GetSequence: %lu", static_cast<unsigned long>(seq));
  return seq;
}

void MevPmClientSocket::Start() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket START");
  // Each call counts as a user, even when it starts nothing. The first takes the count from 0 to 1
  // and goes on; a second takes it from 1 to 2 and returns below.
  uint32_t previous = _users.fetch_add(1);
  bool expected = true;
  if (previous != 0 || !_stopped.compare_exchange_strong(expected, false)) return;
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::Start: start connection retry timer");
  threadSetting_ = 1;
  MevPmClientConnection::Start();
  StartSocketConnTimer();
}

void MevPmClientSocket::Stop() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket STOP");
  // The decrement is a compare-and-swap loop because a plain subtraction at zero would wrap the
  // unsigned count to 4294967295. A failed exchange reloads `previous`, so the zero test is
  // repeated on the fresh value.
  uint32_t previous = _users.load();
  do {
    if (previous == 0) return;  // more Stops than Starts: nothing to undo
  } while (!_users.compare_exchange_weak(previous, previous - 1));
  bool expected = false;
  // Only the call that takes the count from 1 to 0 goes on; with two users the first Stop sees 2
  // and leaves the link alone.
  if (previous != 1 || !_stopped.compare_exchange_strong(expected, true)) return;
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::Stop: stop connection retry timer");
  // Cancelled before the link is closed: a tick that came afterwards would find the link down and
  // connect again.
  StopSocketConnTimer();
  {
    std::lock_guard<std::recursive_mutex> lock(_linkMutex);
    StopProcedure();
  }
  MevPmClientConnection::Stop();
}

void MevPmClientSocket::UpdateProcName(const std::string& name) {
  {
    // The name lock is released before the link lock is taken, so the two are not nested here and
    // readers of the name need not wait for the teardown.
    std::lock_guard<std::mutex> lock(nameMutex_);
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::UpdateProcName: procName %s", name.c_str());
    procName_ = name;
  }
  std::lock_guard<std::recursive_mutex> lock(_linkMutex);
  // The timer keeps running, so a later tick finds the link down and reconnects. If the link is
  // already down, this does nothing.
  StopProcedure();
}

void MevPmClientSocket::StartSocketConnTimer() {
  std::lock_guard<std::mutex> lock(_timerMutex);
  if (!_timerStopped.load()) return;
  // The timer is owned by this object, so a strong pointer in its callback would form a cycle and
  // the destructor would never run. A tick that fires after the last reference is gone fails to
  // lock and does nothing.
  boost::weak_ptr<MevPmClientConnection> weak = weak_from_this();
  auto tick = [weak] {
    if (auto strong = weak.lock()) static_cast<MevPmClientSocket*>(strong.get())->StartOrConnectProcedure();
  };
  TimerOptions options;
  options.aligned = true;
  // The period only sets how often the link is checked; while it is down, ReconnectPolicy decides
  // on each tick whether to try a connect.
  _connTimer = timerFactory_->ScheduleRepeated(std::chrono::seconds(3), tick, options);
  // Cleared last: if scheduling throws, the timer still counts as stopped.
  _timerStopped.store(false);
}

void MevPmClientSocket::StopSocketConnTimer() {
  std::lock_guard<std::mutex> lock(_timerMutex);
  // Makes a repeated call harmless: the destructor calls this even when Stop has already cancelled
  // the timer.
  if (_timerStopped.load()) return;
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StopSocketConnTimer");
  if (_connTimer) _connTimer->Cancel();
  _connTimer.reset();
  _timerStopped.store(true);
}

void MevPmClientSocket::StartOrConnectProcedure() {
  RunGuarded([this] {
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::StartOrConnectProcedure");
    MevPmClientRc rc;
    {
      // One lock spans the check, the policy query and the connect, so two overlapping ticks
      // cannot both open a connection. It is released before the announcement is posted.
      std::unique_lock<std::recursive_mutex> lock(_linkMutex);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("MevPmClientSocket::StartOrConnectProcedure: connected %d", IsConnected() ? 1 : 0);
      if (IsConnected()) return;
      // Asked only while the link is down, so ticks on a healthy link never reach the policy.
      if (!ReconnectPolicy::getInstance().ShouldConnect()) return;
      KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StartOrConnectProcedure: reconnection required");
      rc = ConnectSocket();
      if (rc == Ok) ReconnectPolicy::getInstance().ResetReconnectCount();
    }
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::StartOrConnectProcedure: ConnectSocket rc %d", static_cast<int>(rc));
    if (rc != Ok) return;
    KOVA_MEV_LOG(log_level::kInfo).put("ReconnectPolicy::ResetReconnectCount");
    // The announce takes seconds (a random sleep, three acked sends): run on its own so that the
    // repeating connect timer keeps its expiries and reconnects a link lost meanwhile.
    boost::weak_ptr<MevPmClientConnection> weak = weak_from_this();
    // Ties the posted step to a connection. If connection 4 is lost and replaced by 5 before its
    // step runs, that step sees 5 and returns, and the step posted for 5 does the announcing.
    uint64_t generation = _generation.load();
    dispatcher_->Post([weak, generation] {
      if (auto strong = weak.lock()) static_cast<MevPmClientSocket*>(strong.get())->AnnounceProcedure(generation);
    });
  });
}

void MevPmClientSocket::AnnounceProcedure(uint64_t generation) {
  // Left queued by a stop, it finds a later connection (announced by its own step) or none.
  if (_generation.load() != generation || !IsConnected()) return;
  RunGuarded([this] {
    // The link lock is not held across the sleep and the sends, so other threads can send, or
    // close the link, in the meantime.
    RandomSleep(5, "second");
    (void)SendCommand("start");
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StartOrConnectProcedure: handle events");
    SendHeartbeatThreshold();
    MevPmClientRegistryFactory::ConnectionBecomeUp();
  });
}

MevPmClientRc MevPmClientSocket::ConnectSocket() {
  // StartOrConnectProcedure already holds this lock when it calls; the mutex is recursive, so
  // taking it again is allowed.
  std::lock_guard<std::recursive_mutex> lock(_linkMutex);
  if (IsConnected()) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ConnectSocket:The socket has been connected, return.");
    return Ok;
  }
  if (_recvPollFd < 0) return SocketOpenFailure;
  // The failure paths below go through CloseSocket, which puts -1 back, so the next attempt starts
  // with a fresh descriptor and does not reuse one whose connect failed.
  if (_socket.load() == -1) {
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the descriptor and
    // holding the connection open after it is closed here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      KOVA_MEV_LOG(log_level::kError).tag("OPEN SOCKET ERROR").put("MevPmClientSocket: open socket failed %d", errno);
      return SocketOpenFailure;
    }
    _socket.store(fd);
  }
  int fd = _socket.load();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ConnectSocket: socket %d", fd);
  // Limits a blocking read or write to five seconds. On Linux the send limit also bounds
  // connect(), which runs under the link lock. Failure to set either option is logged and does not
  // stop the connect.
  struct timeval timeout = {5, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    KOVA_MEV_LOG(log_level::kError).tag("SET OPT ERROR").put("MevPmClientImpl: setsockopt SO_RCVTIMEO fail %d", errno);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    KOVA_MEV_LOG(log_level::kError).tag("SET OPT ERROR").put("MevPmClientImpl: setsockopt SO_SNDTIMEO fail %d", errno);
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(kAgentPort);
  inet_pton(AF_INET, kAgentAddress, &address.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket: connect to %s:%d failed %d", kAgentAddress, kAgentPort, errno);
    // _connected is still false here, so this only releases the descriptor; there is no receiver
    // to join.
    CloseSocket();
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::ConnectSocket: socket %d connected %d", _socket.load(), IsConnected() ? 1 : 0);
    return SocketOpenFailure;
  }
  // A receiver that closed the link itself is leaving its loop: joined rather than detached, so
  // no thread of ours outlives the socket. Joined while the link still reads as down, so a send
  // it makes on its way out gives up instead of waiting for the lock held here.
  if (_receiver.joinable() && _receiver.get_id() != std::this_thread::get_id()) _receiver.join();
  // Bumped before _connected turns true. An older receiver that sees the link up again therefore
  // also sees the new generation and leaves its loop.
  uint64_t generation = ++_generation;
  _connected.store(true, std::memory_order_release);
  struct epoll_event event = {};
  // epoll reports EPOLLHUP whether or not it is requested. The set is level-triggered, so the
  // receiver may read one frame per event: data left in the socket makes the next epoll_wait
  // report it again.
  event.events = EPOLLIN | EPOLLHUP;
  // Lets the receiver recognise and skip events that belong to a descriptor other than the current
  // one.
  event.data.fd = fd;
  epoll_ctl(_recvPollFd, EPOLL_CTL_ADD, fd, &event);
  try {
    // Assigning over a joinable std::thread calls std::terminate, so the previous receiver has to
    // be joined or moved out by this point.
    _receiver = std::thread([this, generation] { ReceiveOverSocket(generation); });
    // An atomic copy of the id, because LockUnlessClosed compares it without the link lock, when
    // reading _receiver itself would be a data race.
    _receiverId.store(_receiver.get_id());
  } catch (const std::system_error& e) {
    KOVA_MEV_LOG(log_level::kError).put("MevPmClientSocket::ConnectSocket: no receiver thread: %s", e.what());
    // _connected is already true and the descriptor is in the poll set; this undoes both so that a
    // later tick can try again.
    CloseSocket();
    return SocketOpenFailure;
  }
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::ConnectSocket: socket %d connected %d", fd, IsConnected() ? 1 : 0);
  return Ok;
}

void MevPmClientSocket::CloseSocket() {
  std::unique_lock<std::recursive_mutex> lock(_linkMutex);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::CloseSocket: socket %d _connected %d", _socket.load(), IsConnected() ? 1 : 0);
  std::thread receiver;
  bool expected = true;
  // Only the caller that flips the flag from true to false takes over the receiver, so a second
  // close has nothing to join. The flag also has to be down before the join, since it is what ends
  // the receiver's loop.
  if (_connected.compare_exchange_strong(expected, false)) {
    // When the receiver closes the link itself, its handle stays in _receiver, to be joined by the
    // next ConnectSocket or by the destructor.
    if (_receiverId.load() != std::this_thread::get_id()) receiver = std::move(_receiver);
  }
  // The exchange hands the descriptor to exactly one caller, so it is closed once and later sends
  // no longer pick it up.
  int fd = _socket.exchange(-1);
  if (fd != -1) {
    epoll_ctl(_recvPollFd, EPOLL_CTL_DEL, fd, nullptr);
    // Makes a read that is blocked in the receiver return at once. A receiver idle in epoll_wait
    // is not woken, as its descriptor has just been removed; it notices the closed link when its
    // one-second wait runs out.
    shutdown(fd, SHUT_RDWR);
  } else {
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::CloseSocket: socket has been freed");
  }
  // Gives up this call's level of the recursive lock only; StopProcedure and SendWithoutObserver
  // still hold theirs during the join.
  lock.unlock();
  // The receiver may wait for the link lock a caller of ours still holds; it gives up once it
  // sees the link down (LockUnlessClosed), so this join cannot wait on it for ever.
  if (receiver.joinable()) {
    receiver.join();
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::CloseSocket:msg receiver destroyed");
  }
  // Closed only once the receiver is gone: it may still be reading the shut-down descriptor.
  if (fd != -1) {
    close(fd);
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::CloseSocket:DONE");
  }
}

void MevPmClientSocket::StopProcedure() {
  // Held over both the send and the close, so no other thread can slip a frame in after "stop".
  // The receiver loop passes on parsed messages without taking this lock, so a reply can still be
  // processed meanwhile.
  std::lock_guard<std::recursive_mutex> lock(_linkMutex);
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StopProcedure");
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StopProcedure: connected %d", IsConnected() ? 1 : 0);
  if (!IsConnected()) return;
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::StopProcedure: start to tear down");
  (void)SendCommand("stop");
  // If the send failed and already closed the link, this second close finds nothing left to do.
  CloseSocket();
}

bool MevPmClientSocket::LockUnlessClosed(std::unique_lock<std::recursive_mutex>* lock) {
  // Any other thread can simply block, because nobody holding the lock is waiting for it to end.
  if (_receiverId.load() != std::this_thread::get_id()) {
    lock->lock();
    return true;
  }
  // On the receiver thread: a closer may hold the lock while it joins this thread, so never wait
  // for it once the link is down.
  while (!lock->try_lock()) {
    if (!IsConnected()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

boost::shared_ptr<MevClientV2Msg> MevPmClientSocket::NewClientMsg() {
  auto msg = boost::make_shared<MevClientV2Msg>();
  msg->set_process_name(GetProcName());
  msg->set_timestamp(GetTimestamp());
  // The number is used up even if the message is never sent, so gaps in the sequence are normal.
  msg->set_sequence(GetSequence());
  return msg;
}

MevPmClientRc MevPmClientSocket::SendMetric(boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> metric,
                                            bool withAck) {
  auto msg = NewClientMsg();
  auto* body = msg->mutable_metric();
  // A null pointer is not an error: the message goes out with a metric that holds nothing but the
  // options set below.
  if (metric) body->CopyFrom(*metric);
  // Set after the copy, because CopyFrom replaces the whole body, including options the caller had
  // filled in. The `withAck` argument therefore wins.
  body->mutable_options()->set_with_ack(withAck);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendMetric: MevClientMetricMsg message %s", body->ShortDebugString().c_str());
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendMetric: MevClientMsg message %s", msg->ShortDebugString().c_str());
  return withAck ? SendWithObserver(msg) : SendWithoutObserver(msg);
}

MevPmClientRc MevPmClientSocket::SendEvent(boost::shared_ptr<ostrim::kova::mev::MevClientEventMsg> event) {
  auto msg = NewClientMsg();
  auto* body = msg->mutable_event();
  // mutable_event() has already marked the event as present, so a null pointer sends an event with
  // no fields set.
  if (event) body->CopyFrom(*event);
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::SendEvent: MevClientEventMsg message %s", body->ShortDebugString().c_str());
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::SendEvent: MevClientMsg message %s", msg->ShortDebugString().c_str());
  return SendWithObserver(msg);
}

MevPmClientRc MevPmClientSocket::SendCollectedMetric(
    boost::shared_ptr<ostrim::kova::mev::MevCollectedMetricMsg> collected) {
  auto msg = NewClientMsg();
  auto* body = msg->mutable_collected_metric();
  if (collected) body->CopyFrom(*collected);
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::SendCollectedMetric: MevCollectedMetricMsg message %s", body->ShortDebugString().c_str());
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientSocket::SendCollectedMetric: MevClientMsg message %s", msg->ShortDebugString().c_str());
  return SendWithObserver(msg);
}

MevPmClientRc MevPmClientSocket::SendOverSocket(uint32_t length, const uint8_t* frame, bool* cut) {
  int fd = _socket.load();
  // Dumps the frame header at most, which keeps the log line short for large payloads.
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendOverSocket: len %u, buf %s sock %d connected %d", length,
           hex_string(frame, length < detail::kHeaderSize ? length : detail::kHeaderSize).c_str(), fd,
           IsConnected() ? 1 : 0);
  MevPmClientRc rc = detail::WriteFull(fd, frame, length, cut);
  if (rc == Ok) return Ok;
  // Copied before logging, which may itself change errno.
  int saved = errno;
  KOVA_MEV_LOG(log_level::kError)
      .tag("SEND DATA ERROR")
      .put("MevPmClientSocket::SendOverSocket: send data failure %d", saved);
  return rc;
}

MevPmClientRc MevPmClientSocket::SendClientMsg(const MevClientV2Msg& msg, bool* cut) {
  *cut = false;
  // The caller must hold the link lock: _frame is shared by all sends, and the lock is also what
  // keeps two frames from mixing on the wire.
  std::string payload;
  msg.SerializeToString(&payload);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendInternal: clientMsg is %s", msg.ShortDebugString().c_str());
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendInternal: string length %lu", static_cast<unsigned long>(payload.size()));
  // The frame buffer is the link's, reused under the link lock: no allocation per frame. A large
  // frame's memory is given back afterwards.
  MevPmClientRc rc = detail::MakeTlvMessage(payload, &_frame);
  uint32_t length = static_cast<uint32_t>(_frame.size());
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendInternal: MakeTlvMessage ret %d len %u", static_cast<int>(rc), length);
  // When no frame could be built nothing is written and `cut` stays false, which tells the caller
  // that the stream is still intact.
  if (rc == Ok) rc = SendOverSocket(length, _frame.data(), cut);
  // Swapping with an empty vector releases the memory, where clear() would keep the capacity.
  // After a 200 KB frame the buffer is dropped; after a 10 KB one it is normally kept.
  if (_frame.capacity() > kKeptFrameCapacity) std::vector<uint8_t>().swap(_frame);
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::SendInternal: ret %d", static_cast<int>(rc));
  return rc;
}

MevPmClientRc MevPmClientSocket::SendWithoutObserver(boost::shared_ptr<MevClientV2Msg> msg) {
  KOVA_MEV_LOG(log_level::kTrace).put("MevPmClientSocket::SendWithoutObserv");
  bool mayLog = WithoutObserverThrottle().Step();
  std::unique_lock<std::recursive_mutex> lock(_linkMutex, std::defer_lock);
  // The lock is then held through all attempts and the sleeps between them, so another sender
  // waits for this frame to finish or fail.
  bool locked = LockUnlessClosed(&lock);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendWithoutObserver: _connected %d", IsConnected() ? 1 : 0);
  if (!locked || !IsConnected()) {
    if (mayLog) {
      KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::SendWithoutObserv: socket is disconnected, return");
    }
    return NotConnected;
  }
  // The link is up, so the next time it is found down, logging starts again from the beginning of
  // the backoff.
  WithoutObserverThrottle().Reset();
  MevPmClientRc rc = Ok;
  bool cut = false;
  // At most three attempts, with pauses of 1 ms and then 2 ms. Only a time-out that wrote nothing
  // is retried: after a partial write, a repeat would put a second header in the middle of the
  // first frame.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = SendClientMsg(*msg, &cut);
    if (rc != WouldBlock || cut || attempt == 2) break;
    std::this_thread::sleep_for(std::chrono::microseconds(1000 * (attempt + 1)));
  }
  if (rc == Ok || rc == Interrupted) return Ok;
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::SendWithoutObserv: fail %d", static_cast<int>(rc));
  // Nothing went out for an empty or oversized message or a plain time-out: the link stays up.
  // A failed or cut write leaves the stream unusable.
  if (rc == SendFailure || (rc == WouldBlock && cut)) CloseSocket();
  return rc;
}

MevPmClientRc MevPmClientSocket::SendWithObserver(boost::shared_ptr<MevClientV2Msg> msg) {
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendWithObserver: message %s", msg->ShortDebugString().c_str());
  bool mayLog = WithObserverThrottle().Step();
  auto observer = boost::make_shared<MevPmClientCallObserver>(10);
  uint64_t seq = msg->sequence();
  uint64_t ts = msg->timestamp();
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::SendWithObserver: seq %lu ts %lu", static_cast<unsigned long>(seq),
           static_cast<unsigned long>(ts));
  // Queued before the write, because the receiver thread may see the acknowledgement before the
  // send call even returns; queued later, the reply would find no observer.
  _ackQueue->Enqueue(seq, ts, observer);
  MevPmClientRc rc = SendWithoutObserver(msg);
  if (rc != Ok) {
    // No acknowledgement can be expected for a message that was not sent, so its entry must not
    // stay in the queue.
    _ackQueue->Dequeue(seq);
    if (mayLog) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientSocket::SendWithObserver: seq %lu ts %lu rc %d", static_cast<unsigned long>(seq),
               static_cast<unsigned long>(ts), static_cast<int>(rc));
    }
    return rc;
  }
  // The acknowledgement is read by the receiver thread, so this must not be called from there:
  // that thread would be waiting for a frame only it can read.
  rc = observer->Wait();
  // Removes the entry after a time-out as well, so an acknowledgement that comes too late finds no
  // observer.
  _ackQueue->Dequeue(seq);
  if (rc == Ok) {
    WithObserverThrottle().Reset();
    KOVA_MEV_LOG(log_level::kDebug)
        .put("MevPmClientSocket::SendWithObserver: seq %lu ts %lu rc %d", static_cast<unsigned long>(seq),
             static_cast<unsigned long>(ts), static_cast<int>(rc));
  } else if (mayLog) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::SendWithObserver: seq %lu ts %lu rc %d", static_cast<unsigned long>(seq),
             static_cast<unsigned long>(ts), static_cast<int>(rc));
  }
  return rc;
}

void MevPmClientSocket::ReceiveOverSocket(uint64_t generation) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ReceiveOverSocket: connected %d", IsConnected() ? 1 : 0);
  struct epoll_event events[4];
  while (IsConnected() && _generation.load() == generation) {
    // The one-second limit bounds how long a closed link goes unnoticed. On an error such as EINTR
    // the result is -1, the loop below does not run and the condition is checked again.
    int n = epoll_wait(_recvPollFd, events, 4, 1000);
    KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::ReceiveOverSocket: epoll_wait %d", n);
    for (int i = 0; i < n; ++i) {
      int fd = _socket.load();
      // The link may have been closed or replaced since epoll_wait returned, even by an earlier
      // event of the same batch; such leftover events are skipped.
      if (events[i].data.fd != fd || fd == -1 || _generation.load() != generation) continue;
      if (events[i].events & EPOLLIN) {
        std::unique_ptr<char[]> payload;
        uint32_t length = 0;
        detail::AgentFrameRead read;
        MevPmClientRc rc = detail::ReadAgentFrame(fd, &payload, &length, &read);
        KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::ReceiveOverSocket: receive %u bytes", length);
        if (rc != Ok) {
          if (read.closeLink) {
            // The stream cannot be resynchronised (or the agent closed it): the next tick
            // reconnects on a clean one.
            std::unique_lock<std::recursive_mutex> lock(_linkMutex, std::defer_lock);
            // The generation is compared again under the lock, because another thread may have
            // closed and reopened the link while this one waited. Without the check, the receiver
            // of connection 4 could close connection 5.
            if (LockUnlessClosed(&lock) && _generation.load() == generation) CloseSocket();
          }
          continue;
        }
        auto msg = boost::make_shared<MevServerV2Msg>();
        if (!msg->ParseFromArray(payload.get(), static_cast<int>(length))) {
          KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ReceiveOverSocket: payload does not parse, dropped");
          continue;
        }
        // The parsed message holds its own copy, so the raw bytes need not stay allocated while it
        // is handled.
        payload.reset();
        KOVA_MEV_LOG(log_level::kDebug)
            .put("MevPmClientSocket::ReceiveOverSocket: msg %s", msg->ShortDebugString().c_str());
        // An exception that left the thread function would end the process, so it is logged here
        // and the loop goes on with the next frame.
        try {
          rc = HandleServerMessage(msg);
          if (rc != Ok) {
            KOVA_MEV_LOG(log_level::kInfo)
                .put("MevPmClientSocket::ReceiveOverSocket: failed to handle server message - rc %d",
                     static_cast<int>(rc));
          }
        } catch (const std::exception& e) {
          KOVA_MEV_LOG(log_level::kError)
              .put("MevPmClientSocket::ReceiveOverSocket: exception while handling server message: %s", e.what());
        } catch (...) {
          KOVA_MEV_LOG(log_level::kError)
              .put("MevPmClientSocket::ReceiveOverSocket: exception while handling server message: %s", "unknown");
        }
      } else if (events[i].events & EPOLLHUP) {
        KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ReceiveOverSocket: receive EPOLLHUP event");
        // EPOLLHUP is level-triggered: a descriptor left in the set would make every epoll_wait
        // return at once and the loop spin.
        epoll_ctl(_recvPollFd, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::MsgReceiver quit");
}

MevPmClientRc MevPmClientSocket::HandleServerMessage(boost::shared_ptr<MevServerV2Msg> msg) {
  // Runs on the receiver thread when called from its loop, so time spent here delays reading the
  // next frame, and with it acknowledgements that other threads are waiting for.
  return detail::HandleAgentMessage(*msg, *_ackQueue, [this](const detail::NotifyList& pushes) {
    ReceiveRemoteEvents(pushes);
  });
}

}  // namespace mev
}  // namespace kova

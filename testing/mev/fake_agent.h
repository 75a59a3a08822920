// Test helper: a scriptable in-process health agent on 127.0.0.1:1236 (use it inside a private
// network namespace). It records every client frame it decodes with its arrival time, acks at
// once, late, never, with a wrong time stamp or twice, pushes notifications and raw bytes (bad
// magic, lengths, cut payloads, byte-by-byte), stops reading and closes on request.
// Threads: one agent thread inside; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace testing {

class FakeMevAgent {
 public:
  enum class AckMode { kImmediate, kNever, kWrongTimestamp, kTwice, kLate };

  struct ClientFrame {
    ostrim::kova::mev::MevClientV2Msg msg;
    std::string header;  // the 13 header bytes as received
    uint32_t length = 0;
    std::chrono::steady_clock::time_point arrived;
    std::chrono::system_clock::time_point arrivedWall;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next ...
    bool parsed = false;
  };

  FakeMevAgent();
  ~FakeMevAgent();
  FakeMevAgent(const FakeMevAgent&) = delete;
  FakeMevAgent& operator=(const FakeMevAgent&) = delete;

  // Binds 127.0.0.1:`port` and accepts; false (with errno) when the port cannot be bound.
  bool Listen(uint16_t port = 1236);
  // Closes the listener and the connection.
  void StopListening();

  void SetAckMode(AckMode mode, std::chrono::milliseconds lateBy = std::chrono::milliseconds(0));
  // While paused the agent reads nothing (the client's writes then block once buffers fill).
  void SetReading(bool reading);
  // While draining the agent reads and discards bytes (no frames, no acks): a plain sink.
  void SetDraining(bool draining);
  // While kept, a new connection leaves the earlier ones open: they are still read and acked
  // (pushes and closes go to the newest one only).
  void SetKeepEarlierConnections(bool keep);
  // Reads slowly: at most `chunk` bytes per `pause`.
  void SetSlowReading(size_t chunk, std::chrono::milliseconds pause);

  // One agent frame carrying `notifications` (and no ack).
  bool Push(const std::vector<ostrim::kova::mev::MevServerNotifyMsg>& notifications);
  bool SendMessage(const ostrim::kova::mev::MevServerV2Msg& msg);
  // Raw bytes; with a pause, one byte at a time.
  bool WriteRaw(const std::string& bytes, std::chrono::milliseconds pauseEachByte = std::chrono::milliseconds(0));
  // Closes the current connection (FIN); the listener stays.
  void CloseConnection();

  std::vector<ClientFrame> Frames() const;
  size_t FrameCount() const;
  int Connections() const;
  bool Connected() const;
  // The time the current (last) connection was accepted, and whether the client closed it.
  std::chrono::steady_clock::time_point AcceptedAt() const;
  int ClientClosedCount() const;

  bool WaitForFrames(size_t count, std::chrono::milliseconds deadline) const;
  bool WaitForConnections(int count, std::chrono::milliseconds deadline) const;
  bool WaitForClientClose(int count, std::chrono::milliseconds deadline) const;
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) const;

  // An agent frame: "MEVSERVER", big-endian length, the serialized message.
  static std::string Frame(const ostrim::kova::mev::MevServerV2Msg& msg);
  static std::string Header(const std::string& magic, uint32_t length);

 private:
  void Run();
  bool ReadFrame(int fd, int connection);
  void Ack(int fd, const ostrim::kova::mev::MevClientV2Msg& msg);
  bool WriteLocked(int fd, const std::string& bytes);
  size_t ReadSome(int fd, char* data, size_t want);
  // Shuts `fd` down now; the agent thread closes it when it is not reading it.
  void ShutDownLater(int fd);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::mutex writeMutex_;
  std::vector<ClientFrame> frames_;
  int listenFd_ = -1;
  std::atomic<int> connFd_{-1};
  int connections_ = 0;
  bool keepEarlier_ = false;
  std::vector<std::pair<int, int>> earlier_;  // kept connections: descriptor, number
  std::vector<int> toClose_;  // shut down by another thread, closed by the agent thread
  int clientClosed_ = 0;
  std::chrono::steady_clock::time_point acceptedAt_;
  AckMode ackMode_ = AckMode::kImmediate;
  std::chrono::milliseconds lateBy_{0};
  bool reading_ = true;
  std::atomic<bool> draining_{false};
  size_t slowChunk_ = 0;
  std::chrono::milliseconds slowPause_{0};
  std::atomic<bool> stop_{false};
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  struct LateAck {
    std::chrono::steady_clock::time_point due;
    ostrim::kova::mev::MevServerV2Msg msg;
  };
  std::deque<LateAck> late_;
};

}  // namespace testing
}  // namespace kova

// Test helpers for the RPC connection's wire: frame bytes written by hand (not through
// RpcFrame), a decoder of a recorded byte stream into envelopes, a raw peer that writes such
// bytes to a UNIX or TCP endpoint and records what comes back, and an in-process byte relay
// between two RPC connections that can pause, swallow or cut each direction and records what it
// passes.
// Threads: each peer and relay runs its own event loop; the public members may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/kova_rpc_message.h"
#include "testing/net/loop_thread.h"

namespace kova {
namespace testing {

// Legacy (first byte 0x00) or tentative (0x81) frame.
std::string LegacyFrameBytes(const boost::uuids::uuid& stream_id, const std::string& stream_control,
                             const std::string& frame, const std::string& payload, bool tentative = false,
                             uint32_t announced_payload_size = 0xFFFFFFFFu);
// Version-2 frame (first byte 0x01) with the given (type, data) chunks; `total_size` overrides the
// header's body size when set.
std::string Version2FrameBytes(const boost::uuids::uuid& stream_id,
                               const std::vector<std::pair<uint32_t, std::string>>& chunks,
                               uint32_t total_size = 0xFFFFFFFFu);
// A message's parts written by hand in the legacy or tentative layout.
std::string MessageBytes(const rpc::KovaRpcMessage& message, bool tentative = true);

struct DecodedFrame {
  uint8_t first_byte = 0;
  rpc::KovaRpcMessage message;
  std::string payload;
};
// Every complete frame of `bytes` (a trailing partial frame is left out).
std::vector<DecodedFrame> DecodeFrames(const std::string& bytes);

// Connects to a "unix://" or "tcp://" endpoint.
class RawRpcPeer {
 public:
  explicit RawRpcPeer(const std::string& endpoint);
  ~RawRpcPeer();

  bool Connected() const { return connected_; }
  void Write(const std::string& bytes);
  // Closes cleanly (the connection reads end of file) or with a reset.
  void Close();
  void Reset();
  std::string Received() const;
  bool PeerClosed() const { return peer_closed_; }
  // Waits until at least `count` complete frames have arrived.
  bool WaitFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> peer_closed_{false};
};

// Listens on a UNIX path, connects each accepted socket to the target path and pumps bytes.
class ByteRelay {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  ByteRelay(const std::string& listen_path, const std::string& target_path);
  ~ByteRelay();

  // Stops reading that direction (the sender's bytes back up in the kernel) / reads again.
  void Pause(Direction direction);
  void Resume(Direction direction);
  // Drops everything that direction carries from now on.
  void Swallow(Direction direction, bool swallow);
  // Passes `bytes` more bytes, then closes both sides (cleanly, or with a reset).
  void CutAfter(Direction direction, size_t bytes, bool reset);
  std::string Recorded(Direction direction) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing
}  // namespace kova

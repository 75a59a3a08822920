// The two frame formats of the health-agent link, as byte operations over a descriptor: a
// 9-byte magic ("MEVCLIENT" client to agent, "MEVSERVER" agent to client), a big-endian 32-bit
// payload length, the payload. Frames are read and written whole.
// Threads: stateless; one reader and one writer per descriptor at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mev/mev_pm_client_rc.h"

namespace kova {
namespace mev {
namespace detail {

constexpr size_t kMagicSize = 9;
constexpr size_t kHeaderSize = 13;
constexpr uint32_t kMaxClientFrame = 4194304;  // header included
constexpr uint32_t kMaxAgentPayload = 500;
constexpr char kClientMagic[] = "MEVCLIENT";
constexpr char kServerMagic[] = "MEVSERVER";

// The client frame of `payload` in `*frame` (resized to the frame; its capacity is reused, so a
// caller keeping the vector sends without an allocation): InvalidParam when the payload is empty,
// MessageTooLarge when 13 + N would pass 4,194,304 (each with its log line, `*frame` emptied);
// else Ok.
MevPmClientRc MakeTlvMessage(const std::string& payload, std::vector<uint8_t>* frame);

// Writes all `length` bytes (EINTR continues). Ok when all went out; WouldBlock on EAGAIN, with
// `*cut` telling whether part of the frame was written; SendFailure for other errors (errno kept).
MevPmClientRc WriteFull(int fd, const uint8_t* data, size_t length, bool* cut);

// How ReadAgentFrame ended, beyond its result.
struct AgentFrameRead {
  bool closeLink = false;   // the stream cannot go on (bad frame, cut, closed by the agent)
  bool endOfStream = false; // the agent closed its side
};

// Reads one agent frame. Ok with the payload (length bytes, plus a terminating 0) and its
// length; ReceiveFailure with its log line otherwise, and `read->closeLink` set unless
// nothing of the stream was consumed.
MevPmClientRc ReadAgentFrame(int fd, std::unique_ptr<char[]>* payload, uint32_t* length, AgentFrameRead* read);

}  // namespace detail
}  // namespace mev
}  // namespace kova

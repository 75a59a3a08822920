#include "mev/detail/mev_frame.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "mev/log.h"

namespace kova {
namespace mev {
namespace detail {
namespace {

// Receives until `want` bytes are in or the stream fails; returns the count received, with
// `*eof` set on end of stream and errno kept on an error.
size_t ReadFull(int fd, uint8_t* data, size_t want, bool* eof) {
  size_t got = 0;
  *eof = false;
  while (got < want) {
    ssize_t n = recv(fd, data + got, want - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      *eof = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return got;
}

// One receive call (EINTR retried): the count received, 0 on end of stream or an error.
size_t ReadSome(int fd, uint8_t* data, size_t want, bool* eof) {
  for (;;) {
    ssize_t n = recv(fd, data, want, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      *eof = true;
      return 0;
    }
    if (errno != EINTR) return 0;
  }
}

}  // namespace

MevPmClientRc MakeTlvMessage(const std::string& payload, std::vector<uint8_t>* frame) {
  frame->clear();
  size_t n = payload.size();
  if (n == 0) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::MakeTlvMessage: Nothing is sent.");
    return InvalidParam;
  }
  if (n > kMaxClientFrame - kHeaderSize) {
    unsigned long total = static_cast<unsigned long>(n) + kHeaderSize;
    KOVA_MEV_LOG(log_level::kWarning)
        .put("MevPmClientSocket::MakeTlvMessage: the message is beyond the maximum threshold %u, would not send it",
             static_cast<unsigned>(total));
    return MessageTooLarge;
  }
  uint32_t total = static_cast<uint32_t>(n + kHeaderSize);
  uint8_t header[kHeaderSize];
  memcpy(header, kClientMagic, kMagicSize);
  header[9] = static_cast<uint8_t>(n >> 24);
  header[10] = static_cast<uint8_t>(n >> 16);
  header[11] = static_cast<uint8_t>(n >> 8);
  header[12] = static_cast<uint8_t>(n);
  // Appended rather than resized: no zero fill before the copy.
  frame->reserve(total);
  frame->insert(frame->end(), header, header + kHeaderSize);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  frame->insert(frame->end(), bytes, bytes + n);
  const uint8_t* buffer = frame->data();
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::MakeTlvMessage: len %u", total);
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClientSocket::MakeTlvMessage: msg[12] len %u, msg[11] len %u, msg[10] len %u, msg[9] len %u",
           buffer[12], buffer[11], buffer[10], buffer[9]);
  return Ok;
}

MevPmClientRc WriteFull(int fd, const uint8_t* data, size_t length, bool* cut) {
  size_t sent = 0;
  *cut = false;
  while (sent < length) {
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int saved = errno;
    *cut = sent > 0;
    errno = saved;
    return (n < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) ? WouldBlock : SendFailure;
  }
  return Ok;
}

MevPmClientRc ReadAgentFrame(int fd, std::unique_ptr<char[]>* payload, uint32_t* length, AgentFrameRead* read) {
  payload->reset();
  *length = 0;
  *read = AgentFrameRead();
  uint8_t header[kHeaderSize];
  bool eof = false;

  // The whole header is asked for at once (one receive in the usual case); the magic is judged
  // as soon as its 9 bytes are in, so a wrong one is never held up by a missing length.
  size_t got = 0;
  while (got < kMagicSize) {
    size_t more = ReadSome(fd, header + got, kHeaderSize - got, &eof);
    if (more == 0) break;
    got += more;
  }
  if (got == 0) {
    // Nothing consumed: on a time-out the stream is still whole; end of stream closes the link.
    read->endOfStream = eof;
    read->closeLink = eof;
    KOVA_MEV_LOG(log_level::kDebug)
        .put("MevPmClientSocket::ReceiveServerMessage: failed to receive message %d", eof ? 0 : errno);
    return ReceiveFailure;
  }
  read->closeLink = true;
  read->endOfStream = eof;
  if (got < kMagicSize || memcmp(header, kServerMagic, kMagicSize) != 0) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::ReceiveServerMessage: not message from server, ignore");
    return ReceiveFailure;
  }
  if (got < kHeaderSize) got += ReadFull(fd, header + got, kHeaderSize - got, &eof);
  if (got < kHeaderSize) {
    read->endOfStream = eof;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::ReceiveServerMessage: failed to receive message length %d", eof ? 0 : errno);
    return ReceiveFailure;
  }
  uint32_t n = (static_cast<uint32_t>(header[9]) << 24) | (static_cast<uint32_t>(header[10]) << 16) |
               (static_cast<uint32_t>(header[11]) << 8) | static_cast<uint32_t>(header[12]);
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::ReceiveServerMessage: payload length %u", n);
  if (n > kMaxAgentPayload) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::ReceiveServerMessage: payload length %u/%d %d %d %d (too large), skip to avoid corrupt",
             n, header[9], header[10], header[11], header[12]);
    return ReceiveFailure;
  }
  std::unique_ptr<char[]> buffer(new char[n + 1]);
  got = n == 0 ? 0 : ReadFull(fd, reinterpret_cast<uint8_t*>(buffer.get()), n, &eof);
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientSocket::ReceiveServerMessage: recv size %ld", static_cast<long>(got));
  if (n == 0 || got < n) {
    read->endOfStream = eof;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientSocket::ReceiveServerMessage: failed to receive message payload %d", eof || n == 0 ? 0 : errno);
    return ReceiveFailure;
  }
  buffer[n] = 0;
  read->closeLink = false;
  read->endOfStream = false;
  *payload = std::move(buffer);
  *length = n;
  return Ok;
}

}  // namespace detail
}  // namespace mev
}  // namespace kova

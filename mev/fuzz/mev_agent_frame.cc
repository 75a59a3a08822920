// Fuzz entry point: bytes as the health agent sends them. The input is written into one end of
// a socketpair; the receiver's frame reading takes frames off the other end until it gives up,
// and each frame that passes is parsed and handled against a recording ack queue and push sink.
// Nothing may crash or leak; a frame read consumes exactly its 13 + N bytes; every delivered
// push came from a frame that passed the checks (magic, 1..500 bytes, parsed, ack matched).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "mev/detail/agent_message.h"
#include "mev/detail/mev_frame.h"
#include "mev/mev_pm_client_ack_pending_queue.h"
#include "platform/logging/logger.h"

#define MEV_FUZZ_CHECK(condition)                                                           \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace {

using kova::mev::MevPmClientAckPendingQueue;
using kova::mev::MevPmClientCallObserver;
namespace detail = kova::mev::detail;

int Pending(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::Logger::logLevel.store(0);
  if (size > 64 * 1024) return 0;  // stays within the socket buffer, so one write is enough
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size > 0) MEV_FUZZ_CHECK(write(fds[1], data, size) == static_cast<ssize_t>(size));
  shutdown(fds[1], SHUT_WR);

  // Waiters for the sequences 1 to 3 with time stamp 1000, as senders would have left them.
  MevPmClientAckPendingQueue acks(100);
  for (uint64_t seq = 1; seq <= 3; ++seq) acks.Enqueue(seq, 1000, boost::make_shared<MevPmClientCallObserver>(0));

  for (;;) {
    int before = Pending(fds[0]);
    std::unique_ptr<char[]> payload;
    uint32_t length = 0;
    detail::AgentFrameRead read;
    if (detail::ReadAgentFrame(fds[0], &payload, &length, &read) != kova::mev::Ok) {
      MEV_FUZZ_CHECK(payload == nullptr && length == 0);
      break;
    }
    MEV_FUZZ_CHECK(length >= 1 && length <= detail::kMaxAgentPayload);
    MEV_FUZZ_CHECK(before - Pending(fds[0]) == static_cast<int>(detail::kHeaderSize + length));
    size_t offset = size - static_cast<size_t>(before);
    MEV_FUZZ_CHECK(std::memcmp(data + offset, detail::kServerMagic, detail::kMagicSize) == 0);
    MEV_FUZZ_CHECK(std::memcmp(payload.get(), data + offset + detail::kHeaderSize, length) == 0);

    ostrim::kova::mev::MevServerV2Msg msg;
    if (!msg.ParseFromArray(payload.get(), static_cast<int>(length))) continue;  // dropped
    int delivered = 0;
    auto rc = detail::HandleAgentMessage(msg, acks, [&](const detail::NotifyList& list) {
      MEV_FUZZ_CHECK(list.size() == msg.notifications_size());
      delivered += list.size();
    });
    bool matched = !msg.has_ack() || (msg.ack().sequence() >= 1 && msg.ack().sequence() <= 3 &&
                                      msg.ack().timestamp() == 1000);
    MEV_FUZZ_CHECK((rc == kova::mev::Ok) == matched);
    MEV_FUZZ_CHECK(delivered == (matched ? msg.notifications_size() : 0));
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}

// Both frame formats at their limits, and the agent-frame reader against good, bad and cut
// input written into one end of a socketpair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>

#include "mev/detail/agent_message.h"
#include "mev/detail/mev_frame.h"
#include "mev/log.h"
#include "testing/log_capture.h"
#include "testing/mev/fake_agent.h"

namespace kova {
namespace mev {
namespace {

using testing::FakeMevAgent;
using testing::LogCapture;

// A frame is 13 header bytes, the nine of "MEVCLIENT" and a four-byte length, and then the
// payload. The cases sit on both sides of the limits: 4194291 + 13 gives 4194304 bytes and is
// accepted, one payload byte more is refused, and an empty payload is InvalidParam.
TEST(MevFrameTest, ClientFrameLimits) {
  struct Case {
    size_t payload;
    MevPmClientRc rc;
  } cases[] = {{0, InvalidParam}, {1, Ok}, {4194291, Ok}, {4194292, MessageTooLarge}};
  for (const auto& c : cases) {
    LogCapture capture;
    std::vector<uint8_t> frame(5, 0xee);  // leftovers of an earlier frame
    std::string payload(c.payload, 'p');
    EXPECT_EQ(detail::MakeTlvMessage(payload, &frame), c.rc) << c.payload;
    uint32_t length = static_cast<uint32_t>(frame.size());
    if (c.rc != Ok) {
      // The five 0xee bytes must be gone after a refusal too, so a caller that goes on regardless
      // has no stale bytes to send.
      EXPECT_TRUE(frame.empty());
      if (c.rc == MessageTooLarge) {
        auto w = capture.FindText("MevPmClientSocket::MakeTlvMessage: the message is beyond the maximum threshold 4194305");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->level, log_level::kWarning);
      }
      continue;
    }
    ASSERT_EQ(length, c.payload + 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.data()), 9), "MEVCLIENT");
    // The length is big-endian and leaves out the header: 4194291 is 0x3FFFF3 and is stored as 0,
    // 63, 255, 243.
    uint32_t n = (uint32_t(frame[9]) << 24) | (uint32_t(frame[10]) << 16) | (uint32_t(frame[11]) << 8) | frame[12];
    EXPECT_EQ(n, c.payload);
    EXPECT_EQ(frame[13], 'p');
    EXPECT_EQ(frame[length - 1], 'p');
  }
}

class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    // The 5 s limit is set on the reading end, so a read that gets no more bytes fails after 5 s
    // instead of hanging the test.
    struct timeval timeout = {5, 0};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~SocketPair() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  void Write(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The reader still gets the bytes already written and then end of file, so a cut frame fails
  // without the 5 s wait. The -1 keeps the destructor from closing the same descriptor number
  // twice.
  void CloseWriter() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Payload(size_t n) { return std::string(n, 'x'); }

// 500 payload bytes are accepted and 501 are refused; the log line shows the raw length bytes 0 0
// 1 245, and 1 * 256 + 245 is 501. Every failing row also expects closeLink, since after a bad
// frame the reader no longer knows where the next one starts.
TEST(MevFrameTest, AgentFrameReader) {
  const std::string magic = "MEVSERVER";
  struct Case {
    const char* label;
    std::string bytes;
    bool closeWriter;
    MevPmClientRc rc;
    uint32_t length;
    bool closeLink;
    const char* line;
  } cases[] = {
      {"500 bytes", FakeMevAgent::Header(magic, 500) + Payload(500), false, Ok, 500, false, nullptr},
      {"1 byte", FakeMevAgent::Header(magic, 1) + "z", false, Ok, 1, false, nullptr},
      {"501 bytes", FakeMevAgent::Header(magic, 501) + Payload(501), false, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: payload length 501/0 0 1 245 (too large), skip to avoid corrupt"},
      {"0xFFFFFFFF", FakeMevAgent::Header(magic, 0xFFFFFFFFu), false, ReceiveFailure, 0, true,
       "payload length 4294967295/255 255 255 255 (too large)"},
      {"zero length", FakeMevAgent::Header(magic, 0), false, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: failed to receive message payload"},
      {"wrong last byte", FakeMevAgent::Header("MEVSERVEx", 1) + "z", false, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: not message from server, ignore"},
      {"lower case", FakeMevAgent::Header("mevserver", 1) + "z", false, ReceiveFailure, 0, true,
       "not message from server, ignore"},
      {"client magic", FakeMevAgent::Header("MEVCLIENT", 1) + "z", false, ReceiveFailure, 0, true,
       "not message from server, ignore"},
      {"short magic then close", "MEVSE", true, ReceiveFailure, 0, true, "not message from server, ignore"},
      {"cut length", "MEVSERVER\x00\x00", true, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: failed to receive message length"},
      {"cut payload", FakeMevAgent::Header(magic, 100) + Payload(40), true, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: failed to receive message payload"},
      {"closed", "", true, ReceiveFailure, 0, true,
       "MevPmClientSocket::ReceiveServerMessage: failed to receive message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
    LogCapture capture;
    // A new pair for each row keeps the unread bytes of a refused frame from being taken for the
    // start of the next row's frame.
    SocketPair pair;
    pair.Write(c.bytes);
    if (c.closeWriter) pair.CloseWriter();
    std::unique_ptr<char[]> payload;
    // No row expects 9, so the 0 checked in the failing rows must have been written by the reader.
    uint32_t length = 9;
    detail::AgentFrameRead read;
    EXPECT_EQ(detail::ReadAgentFrame(pair.reader(), &payload, &length, &read), c.rc);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(read.closeLink, c.closeLink);
    EXPECT_EQ(payload != nullptr, c.rc == Ok);
    if (c.line) {
      EXPECT_TRUE(capture.FindText(c.line)) << c.line;
    }
  }
}

// A frame written byte by byte with pauses is read whole; the next frame follows intact.
TEST(MevFrameTest, AgentFrameReadWholeAcrossPauses) {
  SocketPair pair;
  std::string first = FakeMevAgent::Header("MEVSERVER", 20) + Payload(20);
  std::string second = FakeMevAgent::Header("MEVSERVER", 3) + "abc";
  // The 33 bytes of the first frame take at least 66 ms to write, so header and payload both
  // arrive in pieces and the reader has to carry on where it stopped.
  std::thread writer([&] {
    for (char c : first) {
      pair.Write(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pair.Write(second);
  });
  std::unique_ptr<char[]> payload;
  uint32_t length = 0;
  detail::AgentFrameRead read;
  EXPECT_EQ(detail::ReadAgentFrame(pair.reader(), &payload, &length, &read), Ok);
  EXPECT_EQ(length, 20u);
  // Succeeds only if the first read took exactly 13 + 20 bytes; one more or one less would shift
  // the second frame's magic.
  EXPECT_EQ(detail::ReadAgentFrame(pair.reader(), &payload, &length, &read), Ok);
  EXPECT_EQ(std::string(payload.get(), length), "abc");
  // The thread uses pair, first and second by reference, so it must end before they go out of
  // scope.
  writer.join();
}

// A header cut short and then silence ends with the 5 s receive time-out.
TEST(MevFrameTest, SilenceAfterPartialHeaderTimesOut) {
  SocketPair pair;
  pair.Write("MEVSE");
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<char[]> payload;
  uint32_t length = 0;
  detail::AgentFrameRead read;
  EXPECT_EQ(detail::ReadAgentFrame(pair.reader(), &payload, &length, &read), ReceiveFailure);
  auto waited = std::chrono::steady_clock::now() - start;
  // The window fits one 5 s wait. A second full wait for the missing four bytes of the magic would
  // bring the total to about 10 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_TRUE(read.closeLink);
}

// The ack decides whether a frame's pushes are delivered.
TEST(MevFrameTest, AckGatesPushes) {
  MevPmClientAckPendingQueue queue(100);
  auto observer = boost::make_shared<MevPmClientCallObserver>(1);
  queue.Enqueue(7, 1000, observer);
  int delivered = 0;
  auto deliver = [&](const detail::NotifyList& list) { delivered += list.size(); };
  ostrim::kova::mev::MevServerV2Msg msg;
  msg.add_notifications()->set_type(ostrim::kova::mev::MEV_EVENT_PROFILE_CHANGE);
  // Sequence and timestamp must both match: 7 with 999 is refused although sequence 7 is pending,
  // and the push in the same message is held back with it.
  msg.mutable_ack()->set_sequence(7);
  msg.mutable_ack()->set_timestamp(999);
  LogCapture capture;
  EXPECT_EQ(detail::HandleAgentMessage(msg, queue, deliver), AckNotMatched);
  EXPECT_TRUE(capture.FindText("MevPmClientAckPendingQueue::GetMsgAcked: seq 7 ts 999 not found"));
  EXPECT_EQ(delivered, 0);
  msg.mutable_ack()->set_timestamp(1000);
  EXPECT_EQ(detail::HandleAgentMessage(msg, queue, deliver), Ok);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(observer->Wait(), Ok);
  // A second ack for the same entry is logged by the observer and changes nothing.
  EXPECT_EQ(detail::HandleAgentMessage(msg, queue, deliver), Ok);
  // An ack does not remove the entry, so the repeated one still matches, returns Ok and lets its
  // push through as the second delivery.
  EXPECT_TRUE(capture.FindText("MevPmClientCallObserver::Wake: catch exception"));
  // With no ack there is nothing to match and the push is delivered: 1 + 1 + 1 = 3, with none from
  // the refused message.
  msg.clear_ack();
  EXPECT_EQ(detail::HandleAgentMessage(msg, queue, deliver), Ok);
  EXPECT_EQ(delivered, 3);
}

TEST(MevFrameTest, AckQueueCapacityAndTimeout) {
  LogCapture capture;
  MevPmClientAckPendingQueue queue(2);
  auto a = boost::make_shared<MevPmClientCallObserver>(0);
  queue.Enqueue(1, 10, a);
  queue.Enqueue(2, 10, boost::make_shared<MevPmClientCallObserver>(0));
  queue.Enqueue(3, 10, boost::make_shared<MevPmClientCallObserver>(0));
  EXPECT_TRUE(capture.FindText("MevPmClientAckPendingQueue::Enqueue: overwhelmed, ignore seq 3"));
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_EQ(queue.GetMsgAcked(3, 10), AckNotMatched);
  EXPECT_EQ(a->Wait(), AckTimeout);
  queue.Dequeue(1);
  // The first call removes the entry and the second finds none and logs that. Sequence 2 stays,
  // which leaves a count of 1.
  queue.Dequeue(1);
  EXPECT_TRUE(capture.FindText("MevPmClientAckPendingQueue::Dequeue: seq 1 is not found"));
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.GetMsgAcked(1, 10), AckNotMatched);  // acked after its sender gave up
}

}  // namespace
}  // namespace mev
}  // namespace kova

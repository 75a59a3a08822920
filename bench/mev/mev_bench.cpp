// Health-agent link: frame encode and decode against memcpy/recv, acked round trips and
// unacked sends against raw loopback peers, and BuildMetric of a message list against CopyFrom.
// The link talks to 127.0.0.1:1236: run as root, the binary enters a private network namespace
// first; otherwise the link benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "mev/detail/mev_frame.h"
#include "mev/detail/timer_factory_hook.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_socket.h"
#include "platform/logging/logger.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/mev/fake_agent.h"

namespace {

using namespace kova::mev;
using kova::testing::FakeMevAgent;
using Clock = std::chrono::steady_clock;

// Pairs steps of the link with bare equivalents, so that the difference shows what the link itself
// costs. Frame cases work in memory or over a socketpair; send cases use TCP on fixed loopback
// ports and run only if this flag is set, which main settles before any benchmark starts. Acked
// sends go through RunConcurrent, whose threads each call Prepare, time their sends one by one and
// call Finish, after which Report turns the merged times into percentiles. Frames share one
// layout: a nine-byte name, a four-byte big-endian length, then the payload.
bool g_private_network = false;

// unshare moves only the calling thread, and threads started later inherit its namespaces, so this
// has to run before other threads exist. False means not root or a failed step; after a failed
// ioctl the thread is in the new namespace all the same.
bool EnterPrivateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) return false;
  // Opened after unshare, because a socket belongs to the namespace it was created in. It serves
  // only as a handle for the ioctls.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// ---- frame encode ----

void BM_MakeTlvMessage(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  std::vector<uint8_t> frame;  // reused, as the link reuses its frame buffer
  for (auto _ : state) {
    detail::MakeTlvMessage(payload, &frame);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  // Counts the payload without the 13 header bytes, as BM_MemcpyFrame does, so the two rates
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The largest payload plus 13 header bytes gives a frame of exactly 4 MiB: 4194291 + 13 = 4194304.
BENCHMARK(BM_MakeTlvMessage)->Arg(100)->Arg(4096)->Arg(4194291);

void BM_MemcpyFrame(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  std::vector<uint8_t> buffer(payload.size() + 13);
  for (auto _ : state) {
    memcpy(buffer.data(), "MEVCLIENT", 9);
    // Network byte order: a payload of 100 bytes is written as 00 00 00 64 in hex.
    uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
    memcpy(buffer.data() + 9, &n, 4);
    memcpy(buffer.data() + 13, payload.data(), payload.size());
    benchmark::DoNotOptimize(buffer.data());
    // Makes the compiler assume the buffer is read, so it cannot drop copies that the next pass
    // overwrites.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyFrame)->Arg(100)->Arg(4096)->Arg(4194291);

// ---- frame decode ----

std::string AgentFrame500() {
  ostrim::kova::mev::MevServerV2Msg msg;
  auto* n = msg.add_notifications();
  n->set_type(ostrim::kova::mev::MEV_EVENT_PROFILE_CHANGE);
  n->set_timestamp(1);
  std::string payload = msg.SerializeAsString();
  // Pad with an unknown length-delimited field so the payload is exactly 500 bytes.
  size_t pad = 500 - payload.size() - 3;
  // Three bytes introduce the padding: the tag for field 15 with wire type 2, then the length as a
  // two-byte varint, low seven bits first. If the message took 6 bytes, pad would be 491, written
  // as 0xEB 0x03, and 6 + 3 + 491 = 500. Two varint bytes hold lengths up to 16383.
  payload.push_back(static_cast<char>((15 << 3) | 2));
  payload.push_back(static_cast<char>(0x80 | (pad & 0x7f)));
  payload.push_back(static_cast<char>(pad >> 7));
  payload.append(pad, 'x');
  return FakeMevAgent::Header("MEVSERVER", static_cast<uint32_t>(payload.size())) + payload;
}

void BM_ReadAgentFrame(benchmark::State& state) {
  int fds[2];
  // One thread plays both ends: each pass writes a whole 513-byte frame and reads it back, so the
  // time covers both system calls and the stream is empty again for the next pass.
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::string frame = AgentFrame500();
  for (auto _ : state) {
    (void)!write(fds[1], frame.data(), frame.size());
    std::unique_ptr<char[]> payload;
    uint32_t length = 0;
    detail::AgentFrameRead read;
    detail::ReadAgentFrame(fds[0], &payload, &length, &read);
    benchmark::DoNotOptimize(payload.get());
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_ReadAgentFrame);

void BM_RecvAndMemcpy(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::string frame = AgentFrame500();
  std::vector<char> buffer(frame.size());
  std::vector<char> copy(500);
  for (auto _ : state) {
    (void)!write(fds[1], frame.data(), frame.size());
    (void)!recv(fds[0], buffer.data(), buffer.size(), MSG_WAITALL);
    // Steps over the 13 header bytes; the 500 bytes after them are the whole payload.
    memcpy(copy.data(), buffer.data() + 13, 500);
    benchmark::DoNotOptimize(copy.data());
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RecvAndMemcpy);

void BM_ParseAgentPayload(benchmark::State& state) {
  std::string frame = AgentFrame500();
  for (auto _ : state) {
    // Built inside the loop, so the figure includes constructing and destroying the message as
    // well as parsing it.
    ostrim::kova::mev::MevServerV2Msg msg;
    benchmark::DoNotOptimize(msg.ParseFromArray(frame.data() + 13, 500));
  }
}
BENCHMARK(BM_ParseAgentPayload);

// ---- link against the fake agent ----

struct LinkSetup {
  // The order counts: the timer hook is installed before the socket is made, and the agent listens
  // before Start, so that a connection attempt finds a peer.
  LinkSetup() : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    // The hook captures this copy rather than the LinkSetup itself, and so keeps the factory alive
    // for as long as the hook is installed.
    auto shared = timers;
    detail::SetConnectionTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<kova::TimerFactory> { return shared; });
    agent.Listen(1236);
    socket = boost::make_shared<MevPmClientSocket>("bench");
    socket->Start();
    // Steps the manual clock by 3 seconds, at most 15 simulated seconds in all, and stops as soon
    // as the link is up.
    for (int i = 0; i < 5 && !socket->IsConnected(); ++i) timers->Advance(std::chrono::seconds(3));
  }
  // The socket is stopped and released before the hook is replaced. The agent is declared first
  // and so destroyed last, after its client has gone.
  ~LinkSetup() {
    socket->Stop();
    socket.reset();
    detail::SetConnectionTimerFactoryMaker(detail::TimerFactoryMaker());
  }
  FakeMevAgent agent;
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
  boost::shared_ptr<MevPmClientSocket> socket;
};

boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg> Numerical(double v) {
  auto* data = new DataTypeStruct();
  data->type = MevDataTypeNumerical;
  data->doubleValue = v;
  return BuildMetric("bench.value", data);
}

// A raw request/response peer: reads one client frame, answers one ack frame, per connection.
class RawAckServer {
 public:
  explicit RawAckServer(uint16_t port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a later run bind the same port while connections of an earlier one are still winding
    // down.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // A backlog of 128 leaves room for the largest run, where 100 senders connect at about the
    // same time.
    listen(listen_, 128);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        // Only the acceptor thread adds to workers_, and the destructor joins it before walking
        // the list, so no lock is needed.
        workers_.emplace_back([fd] {
          std::vector<char> frame(4096);
          std::string ack = AckFrame();
          for (;;) {
            char header[13];
            // TCP may deliver the header in pieces; MSG_WAITALL waits for all 13 bytes. A short
            // count means the client has closed or the read failed, and the worker ends.
            if (recv(fd, header, 13, MSG_WAITALL) != 13) break;
            uint32_t n;
            memcpy(&n, header + 9, 4);
            n = ntohl(n);
            // A length above the 4096-byte buffer ends the connection instead of overrunning it.
            if (n > frame.size() || recv(fd, frame.data(), n, MSG_WAITALL) != ssize_t(n)) break;
            if (send(fd, ack.data(), ack.size(), MSG_NOSIGNAL) != ssize_t(ack.size())) break;
          }
          close(fd);
        });
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept, which fails and ends the
  // acceptor. Each worker ends when its client closes, so clients must close their sockets first
  // or the joins wait for them.
  ~RawAckServer() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  static std::string AckFrame() {
    ostrim::kova::mev::MevServerV2Msg ack;
    ack.mutable_ack()->set_sequence(1234567890123ull);
    ack.mutable_ack()->set_timestamp(1700000000000ull);
    return FakeMevAgent::Frame(ack);
  }

 private:
  int listen_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int one = 1;
  // Turns off Nagle's algorithm, so a small frame is not held back waiting for earlier data to be
  // acknowledged. The caller owns the returned descriptor.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

std::string ClientFrame() {
  ostrim::kova::mev::MevClientV2Msg msg;
  msg.set_process_name("bench");
  msg.set_timestamp(1700000000000ull);
  msg.set_sequence(1234567890123ull);
  *msg.mutable_metric() = *Numerical(1);
  // Set after the metric is copied in, because the assignment would overwrite it.
  msg.mutable_metric()->mutable_options()->set_with_ack(true);
  std::string payload = msg.SerializeAsString();
  return FakeMevAgent::Header("MEVCLIENT", static_cast<uint32_t>(payload.size())) + payload;
}

// Sorts the caller's vector in place and needs at least one sample. With 300 samples p50 is index
// 150 and p99 is index 297; seconds is the wall time of the whole run, not the sum of the
// latencies.
void Report(benchmark::State& state, std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["sends_per_s"] = double(latencies.size()) / seconds;
}

constexpr int kSendsPerThread = 300;

template <typename SendOnce>
void RunConcurrent(benchmark::State& state, int senders, SendOnce sendOnce) {
  for (auto _ : state) {
    // Sized before the threads start and never resized, so each thread can append to its own
    // vector without a lock.
    std::vector<std::vector<double>> perThread(static_cast<size_t>(senders));
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        // Runs after the overall clock has started but outside the per-send timing: connecting
        // lowers sends_per_s and leaves the percentiles alone.
        auto context = sendOnce.Prepare();
        for (int i = 0; i < kSendsPerThread; ++i) {
          auto s = Clock::now();
          sendOnce(context);
          perThread[size_t(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        sendOnce.Finish(context);
      });
    }
    for (auto& th : threads) th.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // UseManualTime takes the iteration's time from here, so merging and sorting the samples are
    // left out.
    state.SetIterationTime(seconds);
    std::vector<double> all;
    for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
    Report(state, all, seconds);
  }
}

// All threads share one socket, so there is nothing to prepare and the int is a placeholder. Each
// timed send also builds its metric.
struct LinkAckedSend {
  MevPmClientSocket* socket;
  int Prepare() const { return 0; }
  void operator()(int&) const { benchmark::DoNotOptimize(socket->SendMetric(Numerical(1), true)); }
  void Finish(int&) const {}
};

// Each thread gets its own connection from Prepare and sends a frame that was built once
// beforehand. A call returns after the ack is read, so one request is in flight per connection.
struct RawAckedSend {
  std::string frame;
  int Prepare() const { return ConnectTo(1237); }
  void operator()(int& fd) const {
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char ack[64];
    char header[13];
    (void)!recv(fd, header, 13, MSG_WAITALL);
    uint32_t n;
    memcpy(&n, header + 9, 4);
    (void)!recv(fd, ack, std::min<uint32_t>(ntohl(n), sizeof(ack)), MSG_WAITALL);
  }
  void Finish(int& fd) const { close(fd); }
};

void BM_AckedSendLink(benchmark::State& state) {
  if (!g_private_network) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  LinkSetup link;
  // A raw pointer is enough, since RunConcurrent joins its threads before link is destroyed.
  RunConcurrent(state, int(state.range(0)), LinkAckedSend{link.socket.get()});
}
BENCHMARK(BM_AckedSendLink)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AckedSendRaw(benchmark::State& state) {
  if (!g_private_network) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  // Outlives the senders: their Finish calls have closed every connection by the time the
  // destructor waits for the workers.
  RawAckServer server(1237);
  RunConcurrent(state, int(state.range(0)), RawAckedSend{ClientFrame()});
}
BENCHMARK(BM_AckedSendRaw)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnackedSendLink(benchmark::State& state) {
  if (!g_private_network) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  LinkSetup link;
  link.agent.SetDraining(true);
  // Built once outside the loop, which then times SendMetric alone.
  auto metric = Numerical(1);
  for (auto _ : state) benchmark::DoNotOptimize(link.socket->SendMetric(metric, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnackedSendLink);

void BM_UnackedSendRaw(benchmark::State& state) {
  if (!g_private_network) {
    state.SkipWithError("needs root for a private network namespace");
    return;
  }
  FakeMevAgent sink;
  sink.Listen(1238);
  sink.SetDraining(true);
  int fd = ConnectTo(1238);
  std::string frame = ClientFrame();
  // A blocking send waits when the socket buffers are full, so the rate also depends on how fast
  // the sink reads.
  for (auto _ : state) benchmark::DoNotOptimize(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL));
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
BENCHMARK(BM_UnackedSendRaw);

// ---- BuildMetric of a message list ----

boost::shared_ptr<MetricsAgentMessageList> HundredMessages() {
  // The values follow the index: message 7 is "metric.7" with -7, 7, 3.5, one sample of 7 and the
  // label k=v.
  auto list = boost::make_shared<MetricsAgentMessageList>();
  for (int i = 0; i < 100; ++i) {
    auto m = boost::make_shared<MetricsAgentMessage>();
    m->set_name("metric." + std::to_string(i));
    m->set_signed_value(-i);
    m->set_unsigned_value(unsigned(i));
    m->set_double_value(i * 0.5);
    m->add_samples(i);
    auto* label = m->add_labels();
    label->set_key("k");
    label->set_value("v");
    list->push_back(m);
  }
  return list;
}

void BM_BuildMetricMessageList(benchmark::State& state) {
  auto list = HundredMessages();
  for (auto _ : state) {
    // The list is built once and passed by shared pointer; the DataTypeStruct and its options are
    // new on each pass and count towards the time.
    auto msg = BuildMetric("list", new DataTypeStruct(list, boost::make_shared<MetricOptions>(MetricOptions{1, 1, 1}),
                                                      MevPmClientOpSend));
    benchmark::DoNotOptimize(msg.get());
  }
}
BENCHMARK(BM_BuildMetricMessageList);

void BM_CopyFromIntoRepeated(benchmark::State& state) {
  auto list = HundredMessages();
  for (auto _ : state) {
    auto msg = boost::make_shared<ostrim::kova::mev::MevClientMetricMsg>();
    msg->set_key("list");
    // Copies each message in full into a new element of the repeated field, leaving the source
    // list unchanged for the next pass.
    for (const auto& m : *list) msg->add_messages()->CopyFrom(*m);
    benchmark::DoNotOptimize(msg.get());
  }
}
BENCHMARK(BM_CopyFromIntoRepeated);

}  // namespace

int main(int argc, char** argv) {
  kova::Logger::logLevel.store(0);
  // Comes before the benchmarks so that the threads they start inherit the private namespace.
  g_private_network = EnterPrivateNetwork();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Health client C interface: PbConvertor::struct2Pb of a 20-field packed struct (two repeated
// numeric fields, a repeated message of 10 elements) against filling the same message with its
// generated setters; SendNumericalMetric through the C interface against
// MevPmClient::SendMetric(key, double), both acked at once by the fake agent; building and
// freeing the C record of a ProfileChange with 100 entries against a plain calloc/copy loop of
// the same records. The sends need 127.0.0.1:1236: run as root, the binary enters a private
// network namespace first; otherwise those benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "mev/detail/timer_factory_hook.h"
#include "mev/mev_pm_client.h"
#include "mev/mev_pm_client_cb_wrapper.h"
#include "mev/mev_pm_client_class.h"
#include "mev/mev_pm_client_impl.h"
#include "mev/mev_pm_client_socket.h"
#include "mev/pb_convertor.h"
#include "mev/tests/c/packed_structs.h"
#include "mev_packed_test.pb.h"
#include "platform/logging/logger.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/mev/fake_agent.h"

namespace {

using kova::mev::MevPmClient;
using kova::testing::FakeMevAgent;

// Times the C entry points of the health client beside hand-written peers that do the same work on
// the same data. The conversion and record benchmarks build their own input and need no network.
// The send benchmarks share one connected client: main builds a SendSetup once, publishes it
// through g_send before the run, and clears that pointer before tearing the setup down. When the
// namespace could not be entered, g_send stays null and the send benchmarks report themselves as
// skipped.
bool EnterPrivateNetwork() {
  // unshare moves the calling thread, and threads started later inherit its namespace, so main
  // calls this before it builds the client or the agent. The uid test comes first, so a non-root
  // run never tries to unshare.
  if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback device of a new namespace starts down. Its flags are read first so that setting
  // IFF_UP keeps the others, and nothing is written back if the read failed.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// ---- packed struct conversion ----

constexpr int kElements = 10;

// The repeated fields of wide point into the arrays of this same object, so an instance must stay
// where it was built; a copy would still refer to the arrays of the original.
struct WideInput {
  WideInput() {
    for (int i = 0; i < kElements; ++i) {
      longs[i] = 1000 + i;
      doubles[i] = i * 0.25;
      // Element 3, for example, gets the long 1003, the double 0.75 and the trio {3, 4.5, false}.
      trios[i].a = i;
      trios[i].b = i * 1.5;
      trios[i].c = i % 2 == 0;
    }
    // Any byte the assignments below do not cover is zero rather than indeterminate.
    std::memset(&wide, 0, sizeof wide);
    wide.f1 = 1;
    wide.f2 = -2;
    wide.f3 = 3;
    wide.f4 = 4;
    wide.f5 = 5.5;
    wide.f6 = 6.5f;
    wide.f7 = true;
    wide.f8 = 2;
    wide.f9 = "field nine";
    wide.f10 = 10;
    wide.f11 = 11;
    wide.f12 = 12.5;
    wide.f13 = true;
    wide.f14 = "field fourteen";
    wide.f15 = 15;
    wide.f16 = 16;
    wide.f17 = 17.5f;
    wide.r18 = {kElements, longs};
    wide.r19 = {kElements, doubles};
    wide.r20 = {kElements, trios};
  }
  int64_t longs[kElements];
  double doubles[kElements];
  PackedTrio trios[kElements];
  PackedWide wide;
};

void BM_Struct2Pb(benchmark::State& state) {
  WideInput input;
  mevpacked::Wide msg;
  const std::string type = mevpacked::Wide::descriptor()->full_name();
  for (auto _ : state) {
    msg.Clear();
    // The converter receives only raw bytes and a message name, so the layout of PackedWide has to
    // agree with the fields of mevpacked::Wide.
    if (!kova::mev::PbConvertor::struct2Pb(reinterpret_cast<const char*>(&input.wide), type, &msg)) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_Struct2Pb);

// The peer: the same message filled with generated setters, serialized once as struct2Pb does.
void BM_GeneratedSetters(benchmark::State& state) {
  WideInput input;
  const PackedWide& w = input.wide;
  mevpacked::Wide msg;
  std::vector<char> buffer;
  for (auto _ : state) {
    // The add_ calls below append, so without this each pass would leave ten more elements in
    // every repeated field. Clear also keeps memory the message already holds, which later passes
    // reuse.
    msg.Clear();
    msg.set_f1(w.f1);
    msg.set_f2(w.f2);
    msg.set_f3(w.f3);
    msg.set_f4(w.f4);
    msg.set_f5(w.f5);
    msg.set_f6(w.f6);
    msg.set_f7(w.f7);
    // The generated setter takes the enum type while the struct holds a plain number, 2 here.
    msg.set_f8(static_cast<mevpacked::Colour>(w.f8));
    msg.set_f9(w.f9);
    msg.set_f10(w.f10);
    msg.set_f11(w.f11);
    msg.set_f12(w.f12);
    msg.set_f13(w.f13);
    msg.set_f14(w.f14);
    msg.set_f15(w.f15);
    msg.set_f16(w.f16);
    msg.set_f17(w.f17);
    for (int i = 0; i < kElements; ++i) msg.add_r18(input.longs[i]);
    for (int i = 0; i < kElements; ++i) msg.add_r19(input.doubles[i]);
    for (int i = 0; i < kElements; ++i) {
      auto* t = msg.add_r20();
      t->set_a(input.trios[i].a);
      t->set_b(input.trios[i].b);
      t->set_c(input.trios[i].c);
    }
    // The buffer outlives the loop and each pass serializes the same values, so only the first
    // pass has to allocate.
    buffer.resize(msg.ByteSizeLong());
    msg.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_GeneratedSetters);

// ---- acked sends ----

struct SendSetup {
  // Order matters here: the timer hook goes in before the client exists, so its connection can
  // pick up the manual timers, and the agent listens before Start tries to connect.
  SendSetup() : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    auto shared = timers;
    kova::mev::detail::SetConnectionTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<kova::TimerFactory> { return shared; });
    agent.Listen();
    handle = MevPmClientSetup("bench");
    Start(handle);
    // The handle and client refer to the same object. It is destroyed through the handle, so
    // client is only a borrowed view.
    client = static_cast<MevPmClient*>(handle);
    link = client->Impl()->Link();
    // Time moves only by these calls: up to three steps of 3 s, 9 s in all, ending as soon as the
    // link is up. A null link ends the loop at once.
    for (int i = 0; i < 3 && link && !link->IsConnected(); ++i) timers->Advance(std::chrono::seconds(3));
    agent.WaitForFrames(3, std::chrono::seconds(6));
  }
  // The client is stopped and destroyed while the agent, a member, is still alive. The link
  // reference goes next, and last the hook whose lambda shares the timers.
  ~SendSetup() {
    Stop(handle);
    MevPmClientDestroy(handle);
    link.reset();
    kova::mev::detail::SetConnectionTimerFactoryMaker(kova::mev::detail::TimerFactoryMaker());
  }
  bool Ready() const { return link && link->IsConnected(); }
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
  FakeMevAgent agent;
  MevPmClientHandle handle = nullptr;
  MevPmClient* client = nullptr;
  boost::shared_ptr<kova::mev::MevPmClientSocket> link;
};

// Borrowed from the unique_ptr in main; null outside the private network.
SendSetup* g_send = nullptr;

void BM_CSendNumericalMetric(benchmark::State& state) {
  if (!g_send || !g_send->Ready()) {
    state.SkipWithError("no private network");
    return;
  }
  for (auto _ : state) {
    if (SendNumericalMetric(g_send->handle, "bench.key", 1.5) != 0) state.SkipWithError("send failed");
  }
}
// Waiting for an acknowledgement uses little CPU, so wall-clock time is what shows the cost of a
// send.
BENCHMARK(BM_CSendNumericalMetric)->UseRealTime();

void BM_ClassSendMetric(benchmark::State& state) {
  if (!g_send || !g_send->Ready()) {
    state.SkipWithError("no private network");
    return;
  }
  for (auto _ : state) {
    // Key, value and client object match the C benchmark, so the difference between the two is the
    // cost of the C layer.
    if (g_send->client->SendMetric("bench.key", 1.5) != 0) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_ClassSendMetric)->UseRealTime();

// ---- the C record of a ProfileChange ----

kova::mev::MevEventNotify ProfileEvent(int entries) {
  kova::mev::MevEventNotify event;
  event.eventType = kova::mev::ProfileChange;
  event.profileDetail = boost::make_shared<ostrim::kova::mev::MevPluginProfileDetailMsg>();
  for (int i = 0; i < entries; ++i) {
    auto* e = event.profileDetail->add_entries();
    // Entry 3, for example, is named "profile-entry-3", is disabled and has the value 21.
    e->set_name("profile-entry-" + std::to_string(i));
    e->set_enabled(i % 2 == 0);
    e->set_value(static_cast<uint64_t>(i) * 7);
  }
  return event;
}

void BM_EventNotifyDetail(benchmark::State& state) {
  auto event = ProfileEvent(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MevEventNotifyDetail* detail = kova::mev::MakeEventNotifyDetail(event);
    // Letting the pointer escape before the free keeps the optimizer from removing the allocations
    // being measured.
    benchmark::DoNotOptimize(detail);
    kova::mev::FreeEventNotifyDetail(detail);
  }
}
BENCHMARK(BM_EventNotifyDetail)->Arg(100);

// The peer: the same records allocated and copied in a plain loop, then freed.
void BM_CallocCopyLoop(benchmark::State& state) {
  auto event = ProfileEvent(static_cast<int>(state.range(0)));
  const auto& msg = *event.profileDetail;
  for (auto _ : state) {
    auto* detail = static_cast<MevEventNotifyDetail*>(calloc(1, sizeof(MevEventNotifyDetail)));
    detail->eventType = 7;
    detail->profile = static_cast<MevProfileDetail*>(calloc(1, sizeof(MevProfileDetail)));
    detail->profile->count = msg.entries_size();
    // A pointer table is followed by one allocation per entry, so 100 entries cost 103 callocs
    // with the two outer records, and as many frees.
    detail->profile->entries = static_cast<MevProfileMetric**>(calloc(msg.entries_size(), sizeof(MevProfileMetric*)));
    for (int i = 0; i < msg.entries_size(); ++i) {
      auto* m = static_cast<MevProfileMetric*>(calloc(1, sizeof(MevProfileMetric)));
      const auto& e = msg.entries(i);
      // calloc zeroed the record and at most size minus one bytes are copied, so a long name is
      // cut and still ends in a zero byte.
      memcpy(m->name, e.name().data(), std::min(e.name().size(), sizeof(m->name) - 1));
      m->flag = e.enabled();
      m->value = e.value();
      detail->profile->entries[i] = m;
    }
    benchmark::DoNotOptimize(detail);
    // Freed from the inside out, since each level is reached only through the one above it.
    for (uint64_t i = 0; i < detail->profile->count; ++i) free(detail->profile->entries[i]);
    free(detail->profile->entries);
    free(detail->profile);
    free(detail);
  }
}
BENCHMARK(BM_CallocCopyLoop)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  kova::Logger::logLevel.store(0);
  bool privateNetwork = EnterPrivateNetwork();
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<SendSetup> send;
  if (privateNetwork) {
    send.reset(new SendSetup());
    g_send = send.get();
  }
  benchmark::RunSpecifiedBenchmarks();
  // Cleared before the setup is destroyed, so the global never points at a dead object.
  g_send = nullptr;
  send.reset();
  benchmark::Shutdown();
  return 0;
}

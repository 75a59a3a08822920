// Health client core: pushes through NotifyRemoteEvent against calling the same callbacks with
// a pre-built record; collect-request turnaround (push handled to answer handed to the link)
// against starting and joining as many threads; MevPmClient::SendMetric against the link's own
// acked send; the collector tick's offset from its aligned wall-clock instant. The sends need
// 127.0.0.1:1236: run as root, the binary enters a private network namespace first; otherwise
// those benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "mev/detail/timer_factory_hook.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_class.h"
#include "mev/mev_pm_client_connection.h"
#include "mev/mev_pm_client_impl.h"
#include "mev/mev_pm_client_notification_registry_entry.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/mev_pm_client_socket.h"
#include "platform/logging/logger.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/mev/fake_agent.h"

namespace {

using namespace kova::mev;
using kova::testing::FakeMevAgent;
using Clock = std::chrono::steady_clock;

// Measures the core of the health client in four parts: event fan-out, collect requests,
// acknowledged sends and collector ticks. The first two drive MevPmClientRegistryFactory, whose
// state is shared by the whole process, so each benchmark registers its own entries and removes
// them before it returns. The other two use one live client that main builds after entering the
// private namespace and lends out through g_send; with g_send null or the link down they skip
// themselves.
bool g_private_network = false;

// Returns true only if the new namespace was entered and its loopback brought up. It has to run
// before other threads start, because unshare affects the calling thread and only threads created
// afterwards inherit the change.
bool EnterPrivateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // Adds one bit to the flags just read, so the device keeps its other settings.
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// ---- pushes to callbacks ----

std::atomic<uint64_t> g_sink{0};
// The shared sum gives each call a visible effect, so it cannot be optimized away. Relaxed order
// is enough because nothing else is synchronized through it.
void Callback(boost::shared_ptr<MevEventNotify> n) { g_sink.fetch_add(n->timestamp, std::memory_order_relaxed); }

void BM_NotifyRemoteEvent(benchmark::State& state) {
  int callbacks = static_cast<int>(state.range(0));
  std::vector<std::string> verticals;
  for (int i = 0; i < callbacks; ++i) {
    verticals.push_back("bench-v" + std::to_string(i));
    boost::unordered_set<MevEventType> events{static_cast<MevEventType>(1)};
    // Every vertical subscribes to the same event type the message below carries, so one push
    // reaches all callbacks; with Arg(8) these are bench-v0 to bench-v7.
    MevPmClientRegistryFactory::RegisterEvents(verticals.back(), events, &Callback);
  }
  ostrim::kova::mev::MevServerNotifyMsg msg;
  msg.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(1));
  msg.set_timestamp(1);
  for (auto _ : state) MevPmClientRegistryFactory::NotifyRemoteEvent(msg);
  // The library may run this function several times while it settles on an iteration count, and
  // callbacks left behind would add to the fan-out of the next run.
  for (auto& v : verticals) MevPmClientRegistryFactory::UnregisterEventsAll(v);
  // An item is one push, however many callbacks it reached; the direct benchmark counts the same
  // way, so the rates compare.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyRemoteEvent)->Arg(1)->Arg(8);

void BM_DirectCallbacks(benchmark::State& state) {
  int callbacks = static_cast<int>(state.range(0));
  std::vector<MevEventCallback> list(callbacks, MevEventCallback(&Callback));
  // Built once outside the loop, so this peer pays for the calls and the shared pointer passing
  // but not for making a record.
  auto record = boost::make_shared<MevEventNotify>();
  record->eventType = static_cast<MevEventType>(1);
  record->timestamp = 1;
  for (auto _ : state) {
    for (auto& cb : list) cb(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCallbacks)->Arg(1)->Arg(8);

// ---- collect-request turnaround ----

// Counts the answers handed to it.
class CountingConnection : public MevPmClientConnection {
 public:
  CountingConnection() : MevPmClientConnection("bench") {}
  // Accepted without being counted: only collected metrics are answers to a collect request.
  MevPmClientRc SendMetric(boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg>, bool) override { return Ok; }
  MevPmClientRc SendEvent(boost::shared_ptr<ostrim::kova::mev::MevClientEventMsg>) override { return Ok; }
  MevPmClientRc SendCollectedMetric(boost::shared_ptr<ostrim::kova::mev::MevCollectedMetricMsg>) override {
    // Answers can come from collection threads while the benchmark thread waits, so the counter
    // changes only under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    ++answers;
    cv.notify_all();
    return Ok;
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so answers that arrived before the call are not
    // missed.
    cv.wait(lock, [&] { return answers >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int answers = 0;
};

void BM_CollectTurnaround(benchmark::State& state) {
  int groups = static_cast<int>(state.range(0));
  auto connection = boost::make_shared<CountingConnection>();
  MevPmClientRegistryFactory::HookConnection(connection);
  std::vector<boost::shared_ptr<NotificationHandler>> handlers;
  ostrim::kova::mev::MevServerNotifyMsg request;
  request.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(11));
  request.mutable_collect_request()->set_notification_id("bench");
  // Each group is one handler with one metric set, and the request names every set, so a push
  // yields as many answers as there are groups.
  for (int i = 0; i < groups; ++i) {
    auto handler = boost::make_shared<NotificationHandler>();
    handler->handlerId = "h" + std::to_string(i);
    auto n = boost::make_shared<CollectMetricNotification>();
    n->metricSetName = "set" + std::to_string(i);
    n->timeout = 5;
    handler->notifications.push_back(n);
    handler->handlerFunc = [](NotificationVector& v) {
      NotificationAckVector acks;
      for (auto& x : v) {
        auto ack = boost::make_shared<CollectMetricNotificationAck>();
        // The cast holds because the handlers here are given only CollectMetricNotification
        // objects. The set name and id are copied back so that the acknowledgement matches its
        // request.
        ack->metricSetName = static_cast<CollectMetricNotification*>(x.get())->metricSetName;
        ack->notificationId = x->notificationId;
        ack->success = true;
        acks.push_back(ack);
      }
      return acks;
    };
    MevPmClientRegistryFactory::RegisterNotifications(handler);
    handlers.push_back(handler);
    request.mutable_collect_request()->add_metric_set_names(n->metricSetName);
  }
  for (auto _ : state) {
    // The counter is never reset, so the target is cumulative: with 8 groups the third pass starts
    // at 16 and waits for 24.
    int target = connection->answers + groups;
    MevPmClientRegistryFactory::NotifyRemoteEvent(request);
    // The last answer can arrive while its task is still finishing, so the loop that follows waits
    // until no task is in flight. Otherwise work from one pass would run into the next, or into
    // the unregistering below.
    connection->WaitFor(target);
    while (CollectionTasksInFlight() != 0) std::this_thread::yield();
  }
  // The same handler ids and set names are registered again by the next run, so they must be gone
  // by then.
  for (auto& h : handlers) MevPmClientRegistryFactory::UnregisterNotifications(h);
  MevPmClientRegistryFactory::UnhookConnection();
  state.SetItemsProcessed(state.iterations());
}
// The work happens on other threads, which the CPU time of the benchmark thread would leave out.
BENCHMARK(BM_CollectTurnaround)->Arg(1)->Arg(8)->UseRealTime();

void BM_StartJoinThreads(benchmark::State& state) {
  int groups = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Two threads a group, as a collection task and its handler thread.
    std::vector<boost::thread> threads;
    for (int i = 0; i < groups; ++i) {
      // Each outer thread starts an inner one and waits for it, so 8 groups cost 16 thread starts
      // and joins a pass.
      threads.emplace_back([] { boost::thread inner([] { g_sink.fetch_add(1); }); inner.join(); });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartJoinThreads)->Arg(1)->Arg(8)->UseRealTime();

// ---- acked sends ----

struct SendSetup {
  // The hook is installed before the client is made and the agent listens before it starts, so the
  // first connection attempt already finds both. The lambda holds its own reference to the timers.
  SendSetup() {
    auto timers = boost::make_shared<kova::testing::ManualTimerFactory>();
    detail::SetConnectionTimerFactoryMaker(
        [timers](boost::asio::io_context&) -> boost::shared_ptr<kova::TimerFactory> { return timers; });
    agent.Listen();
    client.reset(new MevPmClient("bench"));
    client->Start();
    link = client->Impl()->Link();
    // Manual time advances by at most three steps of 3 s and stops once the link is connected.
    for (int i = 0; i < 3 && !link->IsConnected(); ++i) timers->Advance(std::chrono::seconds(3));
    agent.WaitForFrames(3, std::chrono::seconds(6));
    this->timers = timers;
  }
  // Stops the client while the agent member still exists, then drops the last references held here
  // before a default-constructed maker replaces the hook.
  ~SendSetup() {
    client->Stop();
    client.reset();
    link.reset();
    detail::SetConnectionTimerFactoryMaker(detail::TimerFactoryMaker());
  }
  FakeMevAgent agent;
  std::unique_ptr<MevPmClient> client;
  boost::shared_ptr<MevPmClientSocket> link;
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
};

SendSetup* g_send = nullptr;

void BM_ClientSendMetric(benchmark::State& state) {
  if (!g_send || !g_send->link->IsConnected()) {
    state.SkipWithError("no private network");
    return;
  }
  for (auto _ : state) {
    if (g_send->client->SendMetric("bench.key", 1.5) != 0) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_ClientSendMetric)->UseRealTime();

void BM_LinkSendMetric(benchmark::State& state) {
  if (!g_send || !g_send->link->IsConnected()) {
    state.SkipWithError("no private network");
    return;
  }
  for (auto _ : state) {
    auto* record = new DataTypeStruct();
    record->type = MevDataTypeNumerical;
    record->doubleValue = 1.5;
    auto msg = BuildMetric("bench.key", record);
    // This path bypasses the client, so the vertical is filled in by hand with the name the client
    // was created with.
    msg->set_vertical("bench");
    if (g_send->link->SendMetric(msg, true) != 0) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_LinkSendMetric)->UseRealTime();

// ---- collector tick offset ----

void BM_CollectorTickOffset(benchmark::State& state) {
  if (!g_send || !g_send->link->IsConnected()) {
    state.SkipWithError("no private network");
    return;
  }
  int ticks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> offsets;
    // The callback captures the mutex, condition variable and vector of this pass by reference, so
    // collection is stopped and the metric unregistered before they go out of scope.
    g_send->client->RegisterNumericalMetricCollection("bench.tick", [&](void*) {
      // Keeps only the part within the current second, in microseconds: a tick at 12.004250 s
      // gives 4250, stored as 4.25 ms. Values run from 0 to just under 1000 ms.
      auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count() % 1000000;
      std::lock_guard<std::mutex> lock(mutex);
      offsets.push_back(ms / 1000.0);
      cv.notify_all();
      return 1.0;
    }, nullptr, 1);
    g_send->client->StartMetricCollection();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Gives up after ticks + 5 seconds, 65 s for 60 ticks; the figures below then cover whatever
      // ticks did arrive.
      cv.wait_for(lock, std::chrono::seconds(ticks + 5), [&] { return static_cast<int>(offsets.size()) >= ticks; });
    }
    g_send->client->StopMetricCollection();
    g_send->client->UnregisterMetricCollection("bench.tick");
    std::sort(offsets.begin(), offsets.end());
    if (offsets.empty()) {
      state.SkipWithError("no ticks");
      return;
    }
    state.counters["p50_ms"] = offsets[offsets.size() / 2];
    // The index is 60 * 99 / 100 = 59 for 60 offsets, which is the last one, so p99 and max agree
    // at that size; they can differ from 101 offsets on.
    state.counters["p99_ms"] = offsets[std::min(offsets.size() - 1, offsets.size() * 99 / 100)];
    state.counters["max_ms"] = offsets.back();
    state.counters["ticks"] = static_cast<double>(offsets.size());
  }
}
// One pass already waits for 60 real ticks, so the iteration count is fixed instead of being tuned
// by the library.
BENCHMARK(BM_CollectorTickOffset)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  kova::Logger::logLevel.store(0);
  g_private_network = EnterPrivateNetwork();
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<SendSetup> send;
  if (g_private_network) {
    send.reset(new SendSetup());
    g_send = send.get();
  }
  benchmark::RunSpecifiedBenchmarks();
  // The benchmarks are over by now; the pointer is cleared before the client it reaches is stopped
  // and freed.
  g_send = nullptr;
  send.reset();
  benchmark::Shutdown();
  return 0;
}

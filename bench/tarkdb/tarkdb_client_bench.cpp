// Modify throughput and Get latency of the configuration database client, each beside the raw
// generated stub over a connection to the same fake server.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "rpc/async_call.h"
#include "runtime/asio_kova_provider.h"
#include "tarkdb/tarkdb_client.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir_core.h"

namespace {

using namespace ostrim::kova::tarkdb;

// Counts completions and wakes the waiting benchmark thread.
class Completions {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    // Notifying while the mutex is held keeps the condition variable alive for this call: a waiter
    // can't leave WaitFor, and destroy the Completions on its stack, until the lock is released.
    cv_.notify_all();
  }
  // The target is a running total, since the count is never reset: with 10 callers the third round
  // waits for 30. A target already reached returns at once, so completions that arrive before the
  // wait are not lost.
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= target; });
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

struct Setup {
  Setup()
      : uri("unix://" + dir.path() + "/tarkdb-bench.sock"),
        server(uri),
        provider(kova::AsioKovaProvider::Options{false, false, nullptr}, boost::property_tree::ptree(),
                 "tarkdb-bench") {
    // The server is up before either connection is made, and the provider is running before
    // MakeStub, which can block this thread until a callback arrives.
    server.Start();
    provider.RunAsync(2);
    client = boost::make_shared<kova::tarkdb::TarkDbClient>("bench", kova::net::Endpoint(uri), provider, nullptr,
                                                            false, false, false);
    client->Start();
    stub = MakeStub();
  }
  ~Setup() {
    // Both users of the provider are released before it is stopped. Leaving this to member
    // destruction would release them only after StopAndWait.
    stub.reset();
    client.reset();
    provider.StopAndWait(true);
  }

  // Turns the asynchronous stub creation into a blocking call. The callback writes to locals of
  // this function by reference, so the function must not return before done is set.
  boost::optional<TarkDb::Stub> MakeStub() {
    kova::rpc::StubFactory& factory = provider.rpc().stub_factory();
    auto creator = boost::make_shared<kova::rpc::StubFactory::StubCreator<TarkDb::Stub>>(
        "bench-raw", uri, kova::rpc::ClientContext(), kova::RetryPolicy(), 10000, factory,
        kova::rpc::RpcChannelOptions(), factory.timer_factory());
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    boost::optional<TarkDb::Stub> made;
    {
      // The creator's mutex is held until callback, timeout timer and request are all in place.
      // The scope ends before the wait below, so this thread does not sleep holding a mutex that
      // the completion may need.
      boost::lock_guard<boost::mutex> guard(creator->mutex());
      creator->SetCallback([&](const boost::optional<TarkDb::Stub>& s, kova::rpc::StubCreationStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        made = s;
        done = true;
        cv.notify_all();
      });
      creator->ScheduleTimeoutTimer();
      creator->DoRequestChannel();
    }
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
    return made;
  }

  // Declaration order matters here: uri is built from the directory's path and server from uri,
  // and members are initialised in this order.
  kova::testing::TempDir dir;
  std::string uri;
  kova::testing::FakeTarkDbServer server;
  kova::AsioKovaProvider provider;
  boost::shared_ptr<kova::tarkdb::TarkDbClient> client;
  boost::optional<TarkDb::Stub> stub;
};

Setup& Shared() {
  // Built by the first benchmark that asks for it, before its timed loop, then reused by later
  // runs, so connection setup stays out of the timings.
  static Setup* setup = new Setup();  // kept to the end of the process
  return *setup;
}

ModifyRequestMsg OneFlush() {
  ModifyRequestMsg request;
  request.add_modify()->mutable_flush_msg()->set_object_type(Profile);
  return request;
}

// `callers` modifications outstanding at a time, each caller issuing its next after its done.
void BM_ClientModify(benchmark::State& state) {
  Setup& setup = Shared();
  const uint64_t callers = static_cast<uint64_t>(state.range(0));
  const std::list<ModifyRequestMsg> requests{OneFlush()};
  Completions done;
  uint64_t issued = 0;
  // The server's counter runs across all benchmarks in the process, so only the difference over
  // this run is reported.
  size_t batches_before = setup.server.modify_calls();
  for (auto _ : state) {
    // One thread plays all the callers: it issues a whole round, then waits for the last
    // completion before starting the next. With an argument of 100, up to 100 modifications are
    // outstanding, falling to none between rounds.
    for (uint64_t i = 0; i < callers; ++i) setup.client->Modify(requests, [&done] { done.Add(); });
    issued += callers;
    done.WaitFor(issued);
  }
  state.SetItemsProcessed(static_cast<int64_t>(issued));
  // To be read against the items: 5 rounds of 100 callers are 500 items, and a smaller batch count
  // means that modifications shared server calls.
  state.counters["batches"] = static_cast<double>(setup.server.modify_calls() - batches_before);
}
// Real time is needed because this thread sleeps while other threads do the work; its own CPU time
// would leave that out.
BENCHMARK(BM_ClientModify)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Must be allocated with new, one per call, because it deletes itself when the call's status
// arrives. Completion is counted there and not in Next, so a call counts once however many
// responses it gets.
class DoneObserver : public kova::rpc::CallObserver<ModifyResponseMsg> {
 public:
  explicit DoneObserver(Completions* done) : done_(done) {}
  void Next(const ModifyResponseMsg&) override {}
  void CallStatus(const kova::rpc::Status&) override {
    // Once this count is visible the benchmark may return and destroy the Completions, so done_ is
    // not touched afterwards.
    done_->Add();
    delete this;
  }

 private:
  Completions* done_;
};

// The same modifications, one AsyncBatchCall each, by one caller.
void BM_RawAsyncBatchCall(benchmark::State& state) {
  Setup& setup = Shared();
  const std::list<ModifyRequestMsg> requests{OneFlush()};
  Completions done;
  uint64_t issued = 0;
  kova::rpc::ClientContext context;
  for (auto _ : state) {
    kova::rpc::client::AsyncBatchCall<ModifyRequestMsg, ModifyResponseMsg>(
        setup.stub->channel(), TarkDb::method_Modify(), context, requests, new DoneObserver(&done));
    // Waiting for the call just issued keeps one outstanding, which makes the one-caller client
    // run the matching comparison.
    done.WaitFor(++issued);
  }
  state.SetItemsProcessed(static_cast<int64_t>(issued));
}
BENCHMARK(BM_RawAsyncBatchCall)->UseRealTime();

void Percentiles(benchmark::State& state, std::vector<double>* samples) {
  // Without samples there is no element to index, and size() - 1 would wrap around.
  if (samples->empty()) return;
  std::sort(samples->begin(), samples->end());
  // Takes the element at the computed rank without interpolation: 200 sorted samples give index
  // 100 for p50 and 198 for p99, while a single sample serves as both.
  state.counters["p50_us"] = (*samples)[samples->size() / 2];
  state.counters["p99_us"] = (*samples)[std::min(samples->size() - 1, samples->size() * 99 / 100)];
}

std::vector<TypedObjectMsg> OneKiBObject() {
  TypedObjectMsg object;
  object.set_object_type(Profile);
  object.set_object(std::string(1024, 'x'));
  return {object};
}

void BM_ClientGet(benchmark::State& state) {
  Setup& setup = Shared();
  // The server is shared, so each Get benchmark sets the object again and does not depend on which
  // one ran earlier.
  setup.server.SetObjects(OneKiBObject());
  ObjectRequestMsg request;
  request.set_object_type(Profile);
  request.set_key("k");
  const std::list<ObjectRequestMsg> objects{request};
  Completions done;
  uint64_t issued = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    setup.client->Get(objects, [&done](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { done.Add(); },
                      0);
    done.WaitFor(++issued);
    // The sample covers issuing the call, the reply and the wake-up of this thread, the same span
    // as in the raw benchmark.
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, &samples);
}
BENCHMARK(BM_ClientGet)->UseRealTime();

class GetObserver : public kova::rpc::CallObserver<GetResponseMsg> {
 public:
  explicit GetObserver(Completions* done) : done_(done) {}
  void Next(const GetResponseMsg&) override {}
  void CallStatus(const kova::rpc::Status&) override {
    done_->Add();
    delete this;
  }

 private:
  Completions* done_;
};

void BM_RawStubGet(benchmark::State& state) {
  Setup& setup = Shared();
  setup.server.SetObjects(OneKiBObject());
  // Filled once before the loop, so building the request is not part of any sample.
  GetRequestMsg request;
  ObjectRequestMsg* object = request.add_objects();
  object->set_object_type(Profile);
  object->set_key("k");
  kova::rpc::ClientContext context;
  Completions done;
  uint64_t issued = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    setup.stub->Get(context, request, new GetObserver(&done));
    done.WaitFor(++issued);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, &samples);
}
BENCHMARK(BM_RawStubGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The resolver template's Resolve + Add round trip against a mutex-guarded map doing the same
// bookkeeping by hand, and the host-name resolver against asio's async_resolve with the same
// thread hop (the answer posted once more to the loop, as the resolver posts its callbacks),
// beside the bare async_resolve and getaddrinfo on the calling thread. Every time has the heap
// allocations per operation of the whole process beside it ("allocs/op").
#include <benchmark/benchmark.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/detail/allocation_counter.h"
#include "common/dispatcher.h"
#include "common/policy.h"
#include "net/host_name_resolver.h"
#include "net/resolver.h"

// Times name lookups one at a time from the calling thread. Each benchmark builds its objects
// first, opens an AllocationScope right before the timed loop and reports right after it, so the
// allocations of setup and teardown stay out of the figures. Where another thread delivers the
// answer, the handler adds to a plain counter and then sets an atomic flag, on which the caller
// spins before it starts the next lookup. The counters reach DoNotOptimize at the end so that the
// results count as used.
KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

typedef std::vector<boost::asio::ip::address> AddressList;

// Lives at namespace scope because the resolver's log target is given its address.
std::atomic<int> bench_level{4};

// A resolver whose query does nothing, leaving the benchmark to supply the answer through Add.
// DO_NOT_STORE matters because the keys repeat: an answer kept from the first pass would let later
// Resolve calls skip the path being measured.
class QueryingResolver
    : public kova::Resolver<std::string, AddressList, std::equal_to<std::string>,
                            kova::policy::ResolverPolicy<kova::policy::threading::Locked,
                                                         kova::policy::caching::DO_NOT_STORE>> {
 public:
  QueryingResolver() : Resolver("BenchResolver", kova::ResolverLogTarget{"bench", &bench_level}) {}

 protected:
  void QueryImpl(const std::string&) override {}
};

std::vector<std::string> MakeKeys() {
  std::vector<std::string> keys;
  // Even the shortest key, "host-0.example.test" with 19 characters, exceeds the 15 that libstdc++
  // stores inside the string, so there each copy of a key costs an allocation.
  for (int i = 0; i < 4096; ++i) keys.push_back("host-" + std::to_string(i) + ".example.test");
  return keys;
}

const AddressList kAnswer = {boost::asio::ip::make_address("192.0.2.10")};

void BM_ResolverResolveAdd(benchmark::State& state) {
  QueryingResolver resolver;
  const std::vector<std::string> keys = MakeKeys();
  size_t answered = 0;
  size_t i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    // The mask wraps the index and works because the key count is a power of two: 4095 & 4095 is
    // 4095, and 4096 & 4095 is 0 again.
    const std::string& key = keys[i++ & 4095];
    // The callback reads `v` without testing it, so it relies on the Add below, which carries a
    // value, being what answers the request.
    resolver.Resolve(key, [&answered](const std::string&, const boost::optional<AddressList>& v,
                                      const boost::system::error_code&) { answered += v->size(); });
    resolver.Add(key, kAnswer);
  }
  allocations.Report();
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_ResolverResolveAdd);

void BM_MutexMapBaseline(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<std::string, AddressList> map;
  const std::vector<std::string> keys = MakeKeys();
  size_t answered = 0;
  size_t i = 0;
  // A std::function, so that the baseline also pays for an indirect call. It is made once outside
  // the loop, while Resolve above is handed a fresh lambda each time.
  std::function<void(const std::string&, const AddressList&, const boost::system::error_code&)> callback =
      [&answered](const std::string&, const AddressList& v, const boost::system::error_code&) {
        answered += v.size();
      };
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    const std::string& key = keys[i++ & 4095];
    {
      // The lock is taken twice per iteration, in two scopes, to stand for the separate Resolve
      // and Add calls.
      std::lock_guard<std::mutex> lock(mutex);
      map.emplace(key, kAnswer);
    }
    // The value is copied out so that the callback runs after the lock is released; the copy
    // allocates for its one address.
    AddressList value;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = map.find(key);
      // Needs no check against end(): the same thread has just put the key in.
      value = it->second;
      // Keeps the map at one entry at most. Without it emplace would find the key present on the
      // second pass and insert nothing.
      map.erase(it);
    }
    callback(key, value, boost::system::error_code());
  }
  allocations.Report();
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_MutexMapBaseline);

void BM_NetNameResolverLocalhost(benchmark::State& state) {
  kova::AsioDispatcher dispatcher;
  dispatcher.RunAsync(1);
  {
    // The inner scope destroys the resolver before the dispatcher it uses is stopped.
    kova::net::NetNameResolver resolver(1, dispatcher, dispatcher.io_service());
    // The calling thread spins for the answer, as getaddrinfo's caller would be busy anyway.
    std::atomic<bool> done{false};
    size_t found = 0;
    kova::bench::AllocationScope allocations(state);
    for (auto _ : state) {
      resolver.Resolve("localhost", [&](const std::string&, const boost::optional<AddressList>& v,
                                        const boost::system::error_code&) {
        // A lookup without a value adds nothing but still sets the flag, so a failure ends the
        // wait too.
        found += v ? v->size() : 0;
        // The release store pairs with the acquire load in the spin loop, which makes the plain
        // write to `found` on the loop thread visible to the caller.
        done.store(true, std::memory_order_release);
      });
      while (!done.load(std::memory_order_acquire)) {
      }
      // Must come before the next Resolve: cleared any later, it could wipe out a quick answer and
      // leave the caller spinning. Relaxed is enough, since no callback is outstanding here.
      done.store(false, std::memory_order_relaxed);
    }
    allocations.Report();
    benchmark::DoNotOptimize(found);
  }
  dispatcher.StopAndWait(false);
}
BENCHMARK(BM_NetNameResolverLocalhost)->UseRealTime();

// For reference: asio's own asynchronous resolver on a loop run by one thread, the same wait.
void BM_AsioAsyncResolveLocalhost(benchmark::State& state) {
  boost::asio::io_context io;
  // Without the guard, run() would return as soon as there was no lookup pending and the thread
  // would end.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    boost::asio::ip::tcp::resolver resolver(io);
    std::atomic<bool> done{false};
    size_t found = 0;
    kova::bench::AllocationScope allocations(state);
    for (auto _ : state) {
      // address_configured is asio's name for AI_ADDRCONFIG, the flag the getaddrinfo benchmark
      // sets in its hints.
      resolver.async_resolve("localhost", "", boost::asio::ip::resolver_base::address_configured,
                             [&](const boost::system::error_code&,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
                               found += results.size();
                               done.store(true, std::memory_order_release);
                             });
      while (!done.load(std::memory_order_acquire)) {
      }
      done.store(false, std::memory_order_relaxed);
    }
    allocations.Report();
    benchmark::DoNotOptimize(found);
  }
  // Dropping the guard lets run() return once nothing is left to do, so the join comes after it.
  guard.reset();
  runner.join();
}
BENCHMARK(BM_AsioAsyncResolveLocalhost)->UseRealTime();

// The honest peer of the host-name resolver: asio's async_resolve on an AsioDispatcher's loop,
// its answer copied out and posted once more to that loop before the caller hears of it.
void BM_AsioAsyncResolvePostedLocalhost(benchmark::State& state) {
  kova::AsioDispatcher dispatcher;
  dispatcher.RunAsync(1);
  {
    boost::asio::ip::tcp::resolver resolver(dispatcher.io_service());
    std::atomic<bool> done{false};
    size_t found = 0;
    kova::bench::AllocationScope allocations(state);
    for (auto _ : state) {
      resolver.async_resolve("localhost", "", boost::asio::ip::resolver_base::address_configured,
                             [&](const boost::system::error_code&,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
                               // The addresses are copied because `results` is not guaranteed to
                               // outlive this handler, while the posted task runs later.
                               AddressList addresses;
                               addresses.reserve(results.size());
                               for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
                               // Captures the list by value, at the cost of another copy, as the
                               // local vector is gone when the task runs. The references lead to
                               // `found` and `done` in the benchmark, which waits for the task.
                               dispatcher.Post([&, addresses] {
                                 found += addresses.size();
                                 done.store(true, std::memory_order_release);
                               });
                             });
      while (!done.load(std::memory_order_acquire)) {
      }
      done.store(false, std::memory_order_relaxed);
    }
    allocations.Report();
    benchmark::DoNotOptimize(found);
  }
  dispatcher.StopAndWait(false);
}
BENCHMARK(BM_AsioAsyncResolvePostedLocalhost)->UseRealTime();

void BM_GetaddrinfoLocalhost(benchmark::State& state) {
  addrinfo hints = {};
  // Same filter as in the asio lookups.
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol gives one entry per address; left open, getaddrinfo may
  // list the same address once for each socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  size_t found = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    addrinfo* result = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &result) == 0) {
      for (addrinfo* a = result; a != nullptr; a = a->ai_next) ++found;
      // Called only on success, since a failed call leaves no list to free; the walk above is done
      // by then.
      freeaddrinfo(result);
    }
  }
  allocations.Report();
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_GetaddrinfoLocalhost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

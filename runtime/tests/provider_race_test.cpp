// Run, stop and destruction of the runtime provider racing from several threads (run under
// ThreadSanitizer): every combination ends with the provider stopped and destroyed.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/asio_kova_provider.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using kova::testing::ProviderOptions;
using kova::testing::WaitUntil;

TEST(ProviderRaceTest, RunAndStopFromSeveralThreads) {
  AsioKovaProvider provider(ProviderOptions(true, false), "race");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&provider, t] {
      for (int i = 0; i < 25; ++i) {
        if ((i + t) % 3 == 0) {
          provider.RunAsync(2);
        } else if ((i + t) % 3 == 1) {
          provider.Stop(i % 2 == 0);
        } else {
          provider.StopAndWait(false);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  provider.StopAndWait(true);
}

TEST(ProviderRaceTest, TimeOutsRacingStopAndWaitAndDestruction) {
  for (int round = 0; round < 10; ++round) {
    std::unique_ptr<AsioKovaProvider> provider(new AsioKovaProvider(ProviderOptions(false, false), "timeouts"));
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      provider->RunFor(std::chrono::milliseconds(1 + round), 2);
      returned = true;
    });
    // Busy work for the user threads while the time-out fires.
    std::atomic<int> work{0};
    for (int i = 0; i < 100; ++i) provider->dispatcher().Post([&work] { ++work; });
    // Once the loop runs (a stop before the blocking run enters the loop would be undone by it).
    if (round % 2 == 0 && WaitUntil([&] { return work.load() > 0 || returned.load(); }, std::chrono::seconds(10))) {
      provider->StopAndWait(false);
    }
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, std::chrono::seconds(20)));
    runner.join();
    provider.reset();
  }
}

TEST(ProviderRaceTest, DestructionWhileRunningOnAnotherThread) {
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<AsioKovaProvider> provider(new AsioKovaProvider(ProviderOptions(true, false), "destroy"));
    provider->RunAsync(3);
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      WaitUntil([&] { return go.load(); }, std::chrono::seconds(10));
      provider->Stop(true);
    });
    go = true;
    stopper.join();
    provider.reset();
  }
}

}  // namespace
}  // namespace kova

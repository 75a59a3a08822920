// A small tour of the runtime: a dispatcher pool runs work, a fixed-rate timer drives a retry
// loop that backs off, and every step is counted in a metric tree that is printed at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "common/dispatcher.h"
#include "common/retry_policy.h"
#include "common/string_format.h"
#include "common/timer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"

using namespace std::chrono_literals;

int main() {
  kova::AsioDispatcher dispatcher;
  kova::AsioTimerFactory timers(dispatcher.io_service());
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>> posted(root->key("demo")->key("posted"));
  kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>> attempts(root->key("demo")->key("attempts"));

  dispatcher.RunAsync(4);

  // Work spread over the pool.
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) {
    dispatcher.Post([&] {
      posted->update(1);
      done.fetch_add(1);
    });
  }

  // A flaky operation retried with backoff: it succeeds on the fourth attempt.
  kova::RetryPolicy retry(10ms, 80ms, 2.0, 5);
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  int attempt = 0;
  boost::function<void()> try_once;
  boost::shared_ptr<kova::Timer> pending;
  try_once = [&] {
    attempts->update(1);
    std::lock_guard<std::mutex> lock(mutex);
    if (++attempt == 4) {
      std::printf("attempt %d succeeded\n", attempt);
      finished = true;
      cv.notify_all();
      return;
    }
    auto delay = retry.NextDelay();
    std::printf("attempt %d failed, retrying in %lld ms\n", attempt, static_cast<long long>(delay.count()));
    pending = timers.Schedule(delay, try_once);
  };
  dispatcher.Post(try_once);

  // A fixed-rate heartbeat while the retries run.
  std::atomic<int> beats{0};
  auto heartbeat = timers.ScheduleRepeated(20ms, [&] { beats.fetch_add(1); }, kova::TimerOptions::Default);

  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, 10s, [&] { return finished; })) {
      std::fprintf(stderr, "demo: retries did not finish\n");
      return 1;
    }
  }
  heartbeat->Cancel();
  dispatcher.StopAndWait(false);

  std::printf("%s\n", kova::string_format("posted %d callbacks on 4 threads, %d heartbeats", done.load(),
                                          beats.load()).c_str());
  std::printf("metric demo/posted: %s\n", root->key("demo")->key("posted")->value_string(true).c_str());
  std::printf("metric demo/attempts: %s\n", root->key("demo")->key("attempts")->value_string(true).c_str());
  return done.load() == 1000 ? 0 : 1;
}

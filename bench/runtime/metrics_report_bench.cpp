// Building one MetricsReportMsg and serialising it, side by side in one run: the RPC
// publisher's reporters against a reporter that builds the same tree with plain protobuf calls,
// both driven by the same registry walk over 1k, 10k and 100k keys.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/null_log_sink.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/publisher.h"
#include "metrics/serializer.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/rpc_publisher.h"
#include "runtime/rpc_publisher_impl.h"
#include "testing/runtime/manual_rpc_stack.h"
#include "testing/runtime/quiet_registry.h"

namespace {

using kova::metrics::MetricData;
using kova::metrics::MetricKey;
using ostrim::kova::metrics::MetricKeyMsg;
using ostrim::kova::metrics::MetricsReportMsg;

// `count` unit counters, a hundred per group.
std::vector<std::unique_ptr<kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>>>> Fill(
    kova::metrics::MetricRegistry& registry, int count) {
  std::vector<std::unique_ptr<kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>>>> handles;
  for (int i = 0; i < count; ++i) {
    // Example: i = 357 registers "g3/k57" and sets it to 357, so 1,000 keys make 10 groups and
    // 100,000 make 1,000.
    handles.emplace_back(new kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>>(
        registry.key("g" + std::to_string(i / 100) + "/k" + std::to_string(i % 100))));
    (*handles.back())->update(static_cast<uint64_t>(i));
  }
  // The caller owns the metric handles and holds them in a local for the whole benchmark.
  return handles;
}

// The same tree with plain protobuf calls: one reporter object, a stack of open keys.
class PlainReporter : public kova::metrics::Reporter {
 public:
  // The string is borrowed, and it is written only when the root key is closed.
  explicit PlainReporter(std::string* out) : out_(out) {}
  // Has to run before each walk: done_impl leaves the stack empty, while subkey_impl and set_impl
  // both use its top entry without checking.
  void Begin() {
    report_.Clear();
    auto* tag = report_.add_tags();
    tag->set_key("source");
    tag->set_value("host");
    tag = report_.add_tags();
    tag->set_key("app");
    tag->set_value("kova");
    MetricKeyMsg* root = report_.mutable_root();
    root->set_name("/");
    // The root is the one open key at the start, so the first subkeys attach to it.
    stack_.assign(1, root);
  }

 private:
  // The same object is returned for every depth; the position in the tree lives in stack_ alone.
  // This works for a depth-first walk, where a key's subkeys are closed before its next sibling is
  // opened.
  Reporter* subkey_impl(const std::string& name) override {
    MetricKeyMsg* child = stack_.back()->add_subkeys();
    child->set_name(name);
    stack_.push_back(child);
    return this;
  }
  // The value goes to the innermost open key, so the name and key arguments are not needed. A
  // second call for the same open key would write into the same value message.
  void set_impl(const std::string&, const MetricKey&, const MetricData& data) override {
    // Returning before mutable_value() leaves a key without text with no value message at all,
    // rather than an empty one.
    if (data.str.empty()) return;
    auto* value = stack_.back()->mutable_value();
    value->set_type(data.type);
    if (data.epoch) value->set_timestamp(static_cast<uint64_t>(data.epoch->count()));
    value->set_text(data.str);
    // Optional parts are set only when present, so a missing sample stays distinct from a sample
    // of zero.
    if (data.value_last) value->set_value_last(static_cast<double>(*data.value_last));
    if (data.sample_num) value->set_sample_num(*data.sample_num);
    if (data.sample_min_max) {
      value->set_sample_min(static_cast<double>(data.sample_min_max->min));
      value->set_sample_max(static_cast<double>(data.sample_min_max->max));
    }
  }
  // Closes the innermost key. With the root and two nested keys open, the first two calls only
  // pop; the third empties the stack, which marks the tree as complete and serialises it.
  void done_impl() override {
    stack_.pop_back();
    if (stack_.empty()) report_.SerializeToString(out_);
  }

  MetricsReportMsg report_;
  // Pointers into report_, not owned; Clear() in Begin() makes any older ones unusable.
  std::vector<MetricKeyMsg*> stack_;
  std::string* out_;
};

class PlainPublisher : public kova::metrics::Publisher {
 public:
  explicit PlainPublisher(std::string* out) : Publisher("plain"), reporter_(out) {}

 private:
  // The reporter is a member reused by every report, so one walk has to finish before the next
  // begins.
  kova::metrics::Reporter* ReportImpl() override {
    reporter_.Begin();
    return &reporter_;
  }
  PlainReporter reporter_;
};

void BM_PublisherReport(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::ManualRpcStack stack;
  auto registry = kova::testing::QuietRegistry(stack.manual);
  auto handles = Fill(*registry, static_cast<int>(state.range(0)));
  boost::property_tree::ptree entry;
  entry.put("endpoint", "kova://nobody");
  entry.put("max_report_queue_size", 0);
  auto* publisher = new kova::metrics::RpcPublisher(stack.manual, *stack.provider,
                                                    kova::metrics::RpcPublisherOptions(entry, "/kova"));
  std::string bytes;
  // Serialising in the hook makes this side end in bytes too, as PlainReporter does on its last
  // done_impl. It is installed before the publisher joins the registry, so the first report
  // already reaches it.
  kova::metrics::RpcPublisherTestAccess::Impl(*publisher).set_report_hook(
      [&bytes](const MetricsReportMsg& report) { report.SerializeToString(&bytes); });
  registry->add(publisher);
  for (auto _ : state) {
    registry->Report();
    benchmark::DoNotOptimize(bytes.data());
  }
  // Size of the last report; a difference between the two benchmarks here would mean they are not
  // building the same content.
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // The registry is released last, so whatever the drain runs after the shutdown still finds it
  // alive.
  stack.provider->Shutdown();
  stack.Drain();
  registry.reset();
}

void BM_PlainProtobufReport(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  // No RPC stack is needed on this side; the registry only has to be given a timer factory.
  kova::testing::ManualTimerFactory timers;
  auto registry = kova::testing::QuietRegistry(timers);
  auto handles = Fill(*registry, static_cast<int>(state.range(0)));
  std::string bytes;
  registry->add(new PlainPublisher(&bytes));
  for (auto _ : state) {
    registry->Report();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The argument is the number of keys passed to Fill.
BENCHMARK(BM_PublisherReport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainProtobufReport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

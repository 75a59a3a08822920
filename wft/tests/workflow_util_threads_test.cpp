// Nested scopes on 16 threads at once through the facade and a LOCAL tracer: every thread's
// decoded spans have that thread's parents, and switching tracing off delivers what is queued.
#include "wft/workflow_util.h"

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/network_namespace.h"
#include "testing/wft/facade_fixture.h"
#include "testing/wft/span_sink.h"

namespace kova {
namespace wft {
namespace {

using boost::property_tree::ptree;
using kova::testing::InPrivateNetwork;
using kova::testing::SpanSink;

// Numbers as the sink prints them (read as text: the numeric ptree reader draws a false
// maybe-uninitialized warning from GCC in sanitizer builds).
int64_t Int(const ptree& node, const char* key) { return std::stoll(node.get<std::string>(key)); }

constexpr int kThreads = 16;
constexpr int kRounds = 4;

TEST(FacadeThreadsTest, NestedScopesOnManyThreadsKeepTheirParents) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    TraceConfig config;
    config.enabled = true;
    config.tracer_type = LOCAL;
    config.max_queue_size = 4096;  // everything stays queued until the tracer goes
    WorkflowUtil::Init(config, "threads-service");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string base = "t" + std::to_string(t);
        for (int round = 0; round < kRounds; ++round) {
          WorkflowUtil root(base + ".root", true);
          WorkflowUtil::SetCurSpanTag("thread", AttributeValue(int64_t{t}));
          WorkflowUtil child(base + ".child", INFO);
          { WorkflowUtil grand(base + ".grand", WARN); }
          { WorkflowUtil skipped(base + ".debug", DEBUG); }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    WorkflowUtil::Destroy("threads-service");  // the released tracer exports its queue
    constexpr size_t kSpans = kThreads * kRounds * 3;
    ASSERT_TRUE(sink.WaitForSpans(kSpans, std::chrono::seconds(30))) << sink.Output();
    auto spans = sink.Spans();
    ASSERT_EQ(spans.size(), kSpans);

    std::map<int64_t, const ptree*> by_id;
    for (const auto& s : spans) by_id[Int(s, "spanId")] = &s;
    ASSERT_EQ(by_id.size(), kSpans);
    auto parent_of = [&](const ptree& s) -> const ptree* {
      auto it = by_id.find(Int(s, "parentSpanId"));
      return it == by_id.end() ? nullptr : it->second;
    };
    auto trace_of = [](const ptree& s) {
      return std::make_pair(Int(s, "traceIdHigh"), Int(s, "traceIdLow"));
    };
    std::map<std::string, int> names;
    for (const auto& s : spans) {
      const std::string name = s.get<std::string>("operationName");
      ++names[name];
      const std::string base = name.substr(0, name.find('.'));
      const std::string kind = name.substr(name.find('.') + 1);
      SCOPED_TRACE(name);
      if (kind == "root") {
        EXPECT_EQ(Int(s, "parentSpanId"), 0);
        continue;
      }
      const ptree* parent = parent_of(s);
      ASSERT_NE(parent, nullptr);
      EXPECT_EQ(parent->get<std::string>("operationName"), base + (kind == "child" ? ".root" : ".child"));
      EXPECT_EQ(trace_of(*parent), trace_of(s));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * 3));
    for (const auto& n : names) EXPECT_EQ(n.second, kRounds) << n.first;
  }));
}

// Tracing switched on and off while 16 threads open nested scopes: every span is ended exactly
// once, by the scope that opened it, and every thread's stack ends empty.
TEST(FacadeThreadsTest, ScopesStayPairedWhileTracingSwitchesOnAndOff) {
  EXPECT_TRUE(testing::InChild([] {
    testing::TracerHook hook;
    TraceConfig config;
    config.enabled = true;
    std::vector<std::shared_ptr<testing::SpanJournal>> journals;
    WorkflowUtil::Init(config, "svc");
    journals.push_back(testing::CurrentTestTracer()->journal());
    std::atomic<int> running{kThreads};
    std::atomic<int> unbalanced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&running, &unbalanced] {
        for (int i = 0; i < 300; ++i) {
          {
            WorkflowUtil root("root.op", true);
            WorkflowUtil::SetCurSpanTag("k", AttributeValue(1));
            WorkflowUtil child("child.op", INFO);
            WorkflowUtil context(TraceInfo{1, 2, 3, 0, 1, {}}, "context.op");
          }
          if (WorkflowTrace::ThreadStackDepth() != 0) unbalanced.fetch_add(1);
        }
        running.fetch_sub(1);
      });
    }
    size_t rounds = 0;
    while (running.load() > 0) {
      WorkflowUtil::Destroy("svc");
      WorkflowUtil::Init(config, "svc");
      journals.push_back(testing::CurrentTestTracer()->journal());
      ++rounds;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unbalanced.load(), 0);
    EXPECT_EQ(hook.CreationCount(), rounds + 1);
    size_t spans = 0;
    for (const auto& journal : journals) {
      for (const auto& record : journal->Records()) {
        ++spans;
        EXPECT_EQ(record.end_count, 1) << record.name;
      }
    }
    EXPECT_GT(spans, 0u);
  }, 120));
}

}  // namespace
}  // namespace wft
}  // namespace kova

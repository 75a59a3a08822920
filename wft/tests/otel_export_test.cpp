// OTelTrace pipelines against the span sink (Python decoding generated from the Jaeger IDL), in
// a private network namespace: UDP for types 1 and 3 (ids, parents, names, times, tags, events,
// multi-parent references and the parent-traceID tag), HTTP for type 2 (path, content type, no
// retry after a 500), a disabled configuration that sends nothing, and delivery at destruction.
#include "wft/otel_trace.h"

#include <sys/resource.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/network_namespace.h"
#include "testing/wft/span_sink.h"
#include "wft/otel_span.h"

namespace kova {
namespace wft {
namespace {

using boost::property_tree::ptree;
using kova::testing::InPrivateNetwork;
using kova::testing::SpanSink;
using kova::testing::SpanSinkOptions;
using kova::testing::TagValue;

TraceConfig Config(uint32_t type, uint32_t queue) {
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = type;
  config.max_queue_size = queue;
  config.jaeger_ip = 0x7F000001;
  return config;
}

// duration_cast drops the part below a microsecond, which brings clock readings to the unit of the
// exported startTime and duration.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Returns the first span with that operation name, or nullptr if there is none. The pointer leads
// into the caller's vector, so it must not be used after the vector is gone.
const ptree* FindSpan(const std::vector<ptree>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.get<std::string>("operationName") == name) return &s;
  }
  return nullptr;
}

TEST(OTelExportTest, UdpTypesSendDecodableSpans) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  for (uint32_t type : {uint32_t{LOCAL}, uint32_t{GULVANE}}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(InPrivateNetwork([type] {
      // The sink is declared before the tracer and so is destroyed after it. It is up before the
      // first datagram is sent, which matters because UDP does not resend what nobody received.
      SpanSink sink;
      // A queue of 2 wakes the worker at every span, so nothing waits for the 5 s delay.
      OTelTrace tracer("udp-service", Config(type, 2));
      auto before = std::chrono::system_clock::now();
      tracer.StartRootSpan("root");
      // Held past FinishSpan, because the trace and span ids are read from it once the export has
      // arrived.
      auto root = tracer.GetCurSpan();
      ASSERT_NE(root, nullptr);
      root->SetTag_("answer", AttributeValue(int64_t{42}));
      root->AddEvent_("checkpoint", "step", AttributeValue("one"));
      tracer.StartChildSpan("child");
      auto child = tracer.GetCurSpan();
      // Spans finish innermost first: this call ends the child, the next one the root.
      tracer.FinishSpan();
      tracer.FinishSpan();
      auto after = std::chrono::system_clock::now();
      ASSERT_TRUE(sink.WaitForSpans(2)) << sink.Output();

      // The two spans may come in one batch or in two, so the number of records is left open and
      // each record is checked for the process data.
      auto records = sink.Records();
      for (const auto& r : records) {
        EXPECT_EQ(r.get<std::string>("name"), "emitBatch");
        EXPECT_EQ(r.get<int>("type"), 4);
        EXPECT_EQ(r.get<int>("seqid"), 0);
        EXPECT_EQ(r.get<std::string>("batch.process.serviceName"), "udp-service");
        EXPECT_EQ(TagValue(r.get_child("batch.process.tags"), "telemetry.sdk.language"), "cpp");
      }
      auto spans = sink.Spans();
      ASSERT_EQ(spans.size(), 2u);
      // Looked up by name, since the child finishes first and arrival order is not part of the
      // check.
      const ptree* r = FindSpan(spans, "root");
      const ptree* c = FindSpan(spans, "child");
      ASSERT_TRUE(r && c);
      uint64_t words[2];
      root->GetTraceID_(words);
      for (const ptree* s : {r, c}) {
        // The decoded ids are signed 64-bit numbers. An id with its top bit set, such as
        // 0x8000000000000000, reads back negative, so the unsigned word is cast before comparing.
        EXPECT_EQ(s->get<int64_t>("traceIdHigh"), static_cast<int64_t>(words[0]));
        EXPECT_EQ(s->get<int64_t>("traceIdLow"), static_cast<int64_t>(words[1]));
        EXPECT_GE(s->get<int64_t>("startTime"), Micros(before));
        // The end is computed from two exported fields and gets one microsecond of slack over the
        // reading taken after the last FinishSpan.
        EXPECT_LE(s->get<int64_t>("startTime") + s->get<int64_t>("duration"), Micros(after) + 1);
        EXPECT_EQ(s->get<int>("flags"), 1);
        EXPECT_EQ(TagValue(s->get_child("tags"), "otel.library.name"), "global-tracer");
        EXPECT_EQ(TagValue(s->get_child("tags"), "otel.library.version"), "1.7.0");
      }
      EXPECT_EQ(r->get<int64_t>("spanId"), static_cast<int64_t>(root->GetSpanID_()));
      EXPECT_EQ(c->get<int64_t>("spanId"), static_cast<int64_t>(child->GetSpanID_()));
      // A root is exported with parent id 0, while the child carries the root's span id.
      EXPECT_EQ(r->get<int64_t>("parentSpanId"), 0);
      EXPECT_EQ(c->get<int64_t>("parentSpanId"), static_cast<int64_t>(root->GetSpanID_()));
      // TagValue gives text, so the int64 tag 42 is compared as a string.
      EXPECT_EQ(TagValue(r->get_child("tags"), "answer"), "42");
      // The root had one event added, so the first log entry is the checkpoint.
      const ptree& log = r->get_child("logs").begin()->second;
      EXPECT_GE(log.get<int64_t>("timestamp"), Micros(before));
      EXPECT_EQ(TagValue(log.get_child("fields"), "event"), "checkpoint");
      EXPECT_EQ(TagValue(log.get_child("fields"), "step"), "one");
    }));
  }
}

// The first parent with a valid context becomes the real parent and the later valid ones become
// references. Of the five below, (0,0,0) and (0,0,4) have a zero trace id and drop out, (1,2,3) is
// the parent, and (5,6,7) and (8,9,10) are referenced.
TEST(OTelExportTest, BatchSpanReferencesTheOtherValidParents) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    OTelTrace tracer("svc", Config(LOCAL, 2));
    auto parent = [](uint64_t high, uint64_t low, uint64_t span) {
      TraceInfo info;
      info.trace_id_high = high;
      info.trace_id_low = low;
      info.span_id = span;
      return info;
    };
    std::list<TraceInfo> parents = {parent(0, 0, 0), parent(1, 2, 3), parent(0, 0, 4), parent(5, 6, 7),
                                    parent(8, 9, 10)};
    tracer.StartBatchSpan(parents, "merged");
    tracer.FinishSpan();
    ASSERT_TRUE(sink.WaitForSpans(1)) << sink.Output();
    const ptree s = sink.Spans().at(0);
    EXPECT_EQ(s.get<int64_t>("traceIdHigh"), 1);
    EXPECT_EQ(s.get<int64_t>("traceIdLow"), 2);
    EXPECT_EQ(s.get<int64_t>("parentSpanId"), 3);
    // A set makes the comparison independent of the order in which the references are exported.
    std::set<std::tuple<int, int64_t, int64_t, int64_t>> refs;
    for (const auto& item : s.get_child("references")) {
      const ptree& ref = item.second;
      refs.insert({ref.get<int>("refType"), ref.get<int64_t>("traceIdHigh"), ref.get<int64_t>("traceIdLow"),
                   ref.get<int64_t>("spanId")});
    }
    EXPECT_EQ(refs, (std::set<std::tuple<int, int64_t, int64_t, int64_t>>{{1, 5, 6, 7}, {1, 8, 9, 10}}));
    int count = 0;
    // Two parents are referenced but only one tag may remain, holding the last of them. In its
    // text each word runs from the least significant byte, so 8 reads 08 followed by fourteen
    // zeros, and the two adjacent literals join into 32 digits.
    std::string last = TagValue(s.get_child("tags"), "parent-traceID", &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(last, "0800000000000000" "0900000000000000");  // the model's parent text of (8, 9)
  }));
}

TEST(OTelExportTest, HttpTypePostsBatchesAndDoesNotRetry) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSinkOptions options;
    // With UDP off and HTTP on, only posted batches can produce the records waited for below.
    options.udp = false;
    options.http = true;
    // The statuses are answered in order: the first post gets 500, the second 202.
    options.statuses = "500,202";
    SpanSink sink(options);
    OTelTrace tracer("http-service", Config(JAEGER, 2));
    tracer.StartRootSpan("refused");
    tracer.FinishSpan();
    // The second span starts only after the first post was recorded. Otherwise both could travel
    // in one batch and the second record would not come.
    ASSERT_TRUE(sink.WaitForRecords(1)) << sink.Output();
    tracer.StartRootSpan("accepted");
    tracer.FinishSpan();
    ASSERT_TRUE(sink.WaitForRecords(2)) << sink.Output();
    auto records = sink.Records();
    ASSERT_EQ(records.size(), 2u);  // the 500 was not retried
    EXPECT_EQ(records[0].get<int>("status"), 500);
    for (const auto& r : records) {
      EXPECT_EQ(r.get<std::string>("path"), "/api/traces");
      EXPECT_EQ(r.get<std::string>("content_type"), "application/vnd.apache.thrift.binary");
      EXPECT_EQ(r.get<std::string>("batch.process.serviceName"), "http-service");
    }
    // This also rules out a late retry: had the refused batch been posted again ahead of the new
    // one, the second record would name "refused".
    EXPECT_EQ(records[1].get_child("batch.spans").begin()->second.get<std::string>("operationName"), "accepted");
  }));
}

TEST(OTelExportTest, DisabledConfigurationSendsNothing) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    TraceConfig config = Config(LOCAL, 2);
    config.enabled = false;
    OTelTrace tracer("svc", config);
    for (int i = 0; i < 10; ++i) {
      tracer.StartRootSpan("quiet");
      tracer.FinishSpan();
    }
    // Six seconds outlast the worker's 5 s delay, so a span that had merely been queued would have
    // shown up by then.
    EXPECT_FALSE(sink.WaitForRecords(1, std::chrono::seconds(6)));
  }));
}

TEST(OTelExportTest, DestroyingTheTracerDeliversQueuedSpans) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    // Timing begins after the sink is up, so the sink's own start does not count against the
    // limit.
    auto start = std::chrono::steady_clock::now();
    {
      OTelTrace tracer("svc", Config(LOCAL, 100));  // 10 spans stay below the early-export mark
      for (int i = 0; i < 10; ++i) {
        tracer.StartRootSpan("queued");
        tracer.FinishSpan();
      }
    }
    // The inner scope has closed, so the tracer's destruction is included. Staying under 4 s shows
    // that destruction itself sent the spans, without waiting for the 5 s delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_TRUE(sink.WaitForSpans(10)) << sink.Output();
    EXPECT_EQ(sink.Spans().size(), 10u);
  }));
}

// No sink is started, so the datagrams go to a port nobody reads. The limit of 2 s for 2000 spans
// allows 1 ms for each start and finish, and it is checked while the tracer still lives, which
// leaves its destruction out of the measurement.
TEST(OTelExportTest, NoListenerCostsEndNothing) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    OTelTrace tracer("svc", Config(LOCAL, 2));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
      tracer.StartRootSpan("unheard");
      tracer.FinishSpan();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }));
}

}  // namespace
}  // namespace wft
}  // namespace kova

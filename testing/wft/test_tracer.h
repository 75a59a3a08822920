// Test tracer and counting span: a WorkflowTrace whose factories hand out base WorkflowSpans,
// counting spans or null, chosen per tracer and overridable call by call. A counting span has
// the span id and trace id the tracer chose and records into a journal every End_, SetTag_ and
// AddEvent_, and its destruction, so tests can check what happened after the stack let it go.
// Threads: the tracer and journal lock internally; the factories may run on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wft/trace_info.h"
#include "wft/workflow_span.h"
#include "wft/workflow_trace.h"

namespace kova {
namespace wft {
namespace testing {

// An attribute as a span received it: the variant's alternative index and a text of its value
// (numbers in decimal, bools "true"/"false", strings as they are, arrays "[a,b]").
struct RecordedAttribute {
  std::string key;
  size_t kind = 0;
  std::string text;
};
RecordedAttribute RecordAttribute(const std::string& key, const AttributeValue& value);

struct RecordedEvent {
  std::string name;
  RecordedAttribute attribute;
};

// What one counting span went through.
struct SpanRecord {
  std::string name;                // the name the factory got
  TraceInfo factory_info;          // the factory's copy of the context
  bool link_form = false;          // made by the link form of the factory
  std::list<TraceInfo> links;      // the links that form got
  uint64_t span_id = 0;            // the ids the span reports
  uint64_t trace_id_high = 0;
  uint64_t trace_id_low = 0;
  std::vector<RecordedAttribute> tags;  // every SetTag_, in order
  std::vector<RecordedEvent> events;    // every AddEvent_, in order
  int end_count = 0;
  uint64_t end_sequence = 0;  // journal-wide order of the first End_ (1, 2, ...); 0: never ended
  bool destroyed = false;
};

class SpanJournal {
 public:
  size_t Add(SpanRecord record);  // returns the record's index
  template <class F>
  void Update(size_t index, F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(records_[index]);
  }
  std::vector<SpanRecord> Records() const;
  // The record of the span with this id (ids are unique per tracer).
  std::optional<SpanRecord> Find(uint64_t span_id) const;
  size_t DestroyedCount() const;
  // Counts one End_ of the record at index.
  void RecordEnd(size_t index);

 private:
  mutable std::mutex mutex_;
  std::vector<SpanRecord> records_;
  uint64_t ends_ = 0;
};

class CountingSpan : public WorkflowSpan {
 public:
  CountingSpan(std::shared_ptr<SpanJournal> journal, size_t index, uint64_t span_id, uint64_t trace_id_high,
               uint64_t trace_id_low);
  ~CountingSpan() override;

  void End_() override;
  uint64_t GetSpanID_() const override { return span_id_; }
  void GetTraceID_(uint64_t* out) const override;
  void SetTag_(const std::string& key, const AttributeValue& value) override;
  void AddEvent_(const std::string& name, const std::string& key, const AttributeValue& value) override;

 private:
  std::shared_ptr<SpanJournal> journal_;
  size_t index_;
  uint64_t span_id_;
  uint64_t trace_id_high_;
  uint64_t trace_id_low_;
};

// One call of a factory.
struct FactoryCall {
  TraceInfo info;
  std::string name;
  bool link_form = false;
  std::list<TraceInfo> links;
};

class TestTracer : public WorkflowTrace {
 public:
  enum class Make { kNull, kBase, kCounting };

  explicit TestTracer(Make make = Make::kCounting);

  // What the factories make when no scripted answer is left.
  void set_make(Make make);
  // Answers for the next factory calls, one per call, before falling back to set_make's.
  void Script(std::initializer_list<Make> answers);
  // Span ids handed out from this value on, one up per span (default 1001).
  void set_next_span_id(uint64_t id);
  // The trace id of spans that start a new trace (a context without a span id); a child keeps
  // its parent's trace id. Default 0xAB:0xCD.
  void set_root_trace_id(uint64_t high, uint64_t low);

  std::shared_ptr<SpanJournal> journal() const { return journal_; }
  std::vector<FactoryCall> Calls() const;

  WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name) override;
  WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name, const std::list<TraceInfo>& links) override;

 private:
  WorkflowSpan* Make_(const TraceInfo& info, const std::string& name, bool link_form,
                      const std::list<TraceInfo>& links);

  mutable std::mutex mutex_;
  Make make_;
  std::deque<Make> script_;
  uint64_t next_span_id_ = 1001;
  uint64_t root_trace_high_ = 0xAB;
  uint64_t root_trace_low_ = 0xCD;
  std::vector<FactoryCall> calls_;
  std::shared_ptr<SpanJournal> journal_ = std::make_shared<SpanJournal>();
};

// The spans of the calling thread's innermost frame, as the tracer sees them.
std::vector<std::shared_ptr<WorkflowSpan>> InnermostFrame(const WorkflowTrace& tracer);

// Pops every frame of the calling thread's stack (between tests).
void ClearThreadStack();

}  // namespace testing
}  // namespace wft
}  // namespace kova

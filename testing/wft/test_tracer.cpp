/*
 * Implements a tracer whose factory calls are logged and whose counting spans report to a shared
 * journal. Make_ serves both StartSpan_ forms: it picks an answer, assigns ids, adds a SpanRecord
 * and returns a CountingSpan holding that record's index. The span's later calls go through the
 * index to the journal, which the span keeps alive by shared_ptr, so records stay readable after
 * the span and the tracer are gone. Tracer and journal each have their own mutex.
 */
#include "testing/wft/test_tracer.h"

#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

namespace kova {
namespace wft {
namespace testing {

namespace {

// The branch is picked at compile time by the exact type; whatever is not bool, double or a string
// type falls through to std::to_string and so must be an integer.
template <class T>
std::string ScalarText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    char text[64];
    // %g keeps six significant digits and drops trailing zeros, so 0.5 gives "0.5" and 2.0 gives
    // "2".
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
  } else if constexpr (std::is_same_v<T, const char*>) {
    // A null pointer is recorded as empty text, since building a std::string from null is
    // undefined.
    return value ? value : "";
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string(value);
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::string ValueText(const T& value) {
  return ScalarText(value);
}

// Overload for arrays, preferred over the general template as the more specialized one; an empty
// array gives "[]".
template <class T>
std::string ValueText(const AttributeArray<T>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ",";
    // T is named explicitly so that the element type picks the branch, whatever type indexing
    // returns.
    text += ScalarText<T>(values[i]);
  }
  return text + "]";
}

}  // namespace

RecordedAttribute RecordAttribute(const std::string& key, const AttributeValue& value) {
  RecordedAttribute recorded;
  recorded.key = key;
  // The alternative's index is kept because the text alone cannot tell the integer 1 from the
  // string "1".
  recorded.kind = value.index();
  recorded.text = std::visit([](const auto& v) { return ValueText(v); }, value);
  return recorded;
}

// Records are only appended, never removed or reordered, so the returned index stays valid for the
// journal's life.
size_t SpanJournal::Add(SpanRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
  return records_.size() - 1;
}

std::vector<SpanRecord> SpanJournal::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

// Returns a copy taken under the lock; later changes to the span do not show in it.
std::optional<SpanRecord> SpanJournal::Find(uint64_t span_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& record : records_) {
    if (record.span_id == span_id) return record;
  }
  return std::nullopt;
}

size_t SpanJournal::DestroyedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& record : records_) count += record.destroyed ? 1 : 0;
  return count;
}

void SpanJournal::RecordEnd(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  SpanRecord& record = records_[index];
  // Only the first end takes a sequence number: if A, B and A again end in that order, A has count
  // 2 and sequence 1, and B has sequence 2.
  if (record.end_count++ == 0) record.end_sequence = ++ends_;
}

CountingSpan::CountingSpan(std::shared_ptr<SpanJournal> journal, size_t index, uint64_t span_id,
                           uint64_t trace_id_high, uint64_t trace_id_low)
    : journal_(std::move(journal)),
      index_(index),
      span_id_(span_id),
      trace_id_high_(trace_id_high),
      trace_id_low_(trace_id_low) {}

CountingSpan::~CountingSpan() {
  // Marks the record rather than removing it, so a test can see both that the span was released
  // and what it did before.
  journal_->Update(index_, [](SpanRecord& r) { r.destroyed = true; });
}

void CountingSpan::End_() { journal_->RecordEnd(index_); }

void CountingSpan::GetTraceID_(uint64_t* out) const {
  out[0] = trace_id_high_;
  out[1] = trace_id_low_;
}

void CountingSpan::SetTag_(const std::string& key, const AttributeValue& value) {
  // The text is made before Update takes the journal's lock, which keeps the locked part to one
  // append.
  RecordedAttribute tag = RecordAttribute(key, value);
  journal_->Update(index_, [&](SpanRecord& r) { r.tags.push_back(tag); });
}

void CountingSpan::AddEvent_(const std::string& name, const std::string& key, const AttributeValue& value) {
  RecordedEvent event{name, RecordAttribute(key, value)};
  journal_->Update(index_, [&](SpanRecord& r) { r.events.push_back(event); });
}

TestTracer::TestTracer(Make make) : make_(make) {}

void TestTracer::set_make(Make make) {
  std::lock_guard<std::mutex> lock(mutex_);
  make_ = make;
}

// Answers are appended, so a second call extends a script that is not used up yet.
void TestTracer::Script(std::initializer_list<Make> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.insert(script_.end(), answers.begin(), answers.end());
}

void TestTracer::set_next_span_id(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_span_id_ = id;
}

void TestTracer::set_root_trace_id(uint64_t high, uint64_t low) {
  std::lock_guard<std::mutex> lock(mutex_);
  root_trace_high_ = high;
  root_trace_low_ = low;
}

std::vector<FactoryCall> TestTracer::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

WorkflowSpan* TestTracer::StartSpan_(TraceInfo info, const std::string& name) {
  return Make_(info, name, false, {});
}

WorkflowSpan* TestTracer::StartSpan_(TraceInfo info, const std::string& name, const std::list<TraceInfo>& links) {
  return Make_(info, name, true, links);
}

// Decides everything that depends on tracer state under the tracer's lock, then adds to the
// journal after releasing it, so the two locks are not nested here. With concurrent calls, journal
// order can therefore differ from span id order.
WorkflowSpan* TestTracer::Make_(const TraceInfo& info, const std::string& name, bool link_form,
                                const std::list<TraceInfo>& links) {
  Make make;
  SpanRecord record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is logged before the answer is chosen, so calls answered with null or a base span
    // appear in Calls too.
    calls_.push_back(FactoryCall{info, name, link_form, links});
    if (!script_.empty()) {
      make = script_.front();
      script_.pop_front();
    } else {
      make = make_;
    }
    // Only counting spans use up an id and get a record: after Script({kNull, kCounting}) on a new
    // tracer, the second call still gets 1001.
    if (make != Make::kCounting) return make == Make::kBase ? new WorkflowSpan() : nullptr;
    record.span_id = next_span_id_++;
    // Like a tracing library: a context with a span id is a parent whose trace continues.
    const bool has_parent = info.span_id != 0;
    record.trace_id_high = has_parent ? info.trace_id_high : root_trace_high_;
    record.trace_id_low = has_parent ? info.trace_id_low : root_trace_low_;
  }
  record.name = name;
  record.factory_info = info;
  record.link_form = link_form;
  record.links = links;
  // Read out before the record is moved into the journal.
  const uint64_t span_id = record.span_id, high = record.trace_id_high, low = record.trace_id_low;
  const size_t index = journal_->Add(std::move(record));
  return new CountingSpan(journal_, index, span_id, high, low);
}

std::vector<std::shared_ptr<WorkflowSpan>> InnermostFrame(const WorkflowTrace& tracer) {
  const auto& frame = tracer.GetCurSpanList();
  // Copies the shared pointers, so the returned spans stay alive even if the frame is popped
  // afterwards.
  return {frame.begin(), frame.end()};
}

void ClearThreadStack() {
  while (WorkflowTrace::ThreadStackDepth() > 0) WorkflowTrace::FinishInnermostFrame();
}

}  // namespace testing
}  // namespace wft
}  // namespace kova

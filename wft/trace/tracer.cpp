/*
 * Turns a started operation into a finished record and passes it to a processor. The provider
 * hands its processor, id generator and resource to each tracer, which fills in a record with ids,
 * parent, links and start time and wraps it in a span. The span owns that record until End moves
 * it to the processor, and a null record is how the other calls know the span is over. Spans and
 * tracers share ownership of the processor, so they may outlive the provider, whose destructor
 * shuts it down.
 */
#include "wft/trace/tracer.h"

namespace kova {
namespace wft {
namespace trace {

// data must not be null, because the context is copied out of it here. The copy stays with the
// span after End has given the record away.
Span::Span(Key, std::shared_ptr<SpanProcessor> processor, std::unique_ptr<SpanData> data)
    : processor_(std::move(processor)), data_(std::move(data)), context_(data_->context),
      steady_start_(std::chrono::steady_clock::now()) {}

// A span dropped without End is still finished and handed over; after an explicit End this does
// nothing.
Span::~Span() { End(); }

void Span::SetAttribute(std::string_view key, const AttributeValue& value) {
  if (data_) data_->attributes.Set(key, value);
}

void Span::AddEvent(std::string_view name, std::chrono::system_clock::time_point time, const AttributeInit& attributes) {
  if (!data_) return;
  SpanEvent event;
  event.name = std::string(name);
  event.time = time;
  for (const auto& [key, value] : attributes) event.attributes.Set(key, value);
  data_->events.push_back(std::move(event));
}

void Span::End() {
  if (!data_) return;
  // The steady clock is used because the system clock may be adjusted while the span is open,
  // which could give a wrong or negative duration.
  data_->duration = std::chrono::steady_clock::now() - steady_start_;
  // The end on the system clock follows from the steady duration, so the two always agree.
  data_->end_time = data_->start_time + std::chrono::duration_cast<std::chrono::system_clock::duration>(data_->duration);
  processor_->OnEnd(std::move(data_));
}

Tracer::Tracer(std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const InstrumentationScope> scope,
               std::shared_ptr<IdGenerator> ids)
    : processor_(std::move(processor)), scope_(std::move(scope)), ids_(std::move(ids)) {}

std::shared_ptr<Span> Tracer::StartSpan(std::string_view name, const AttributeInit& attributes,
                                        const std::vector<SpanContext>& links, const StartSpanOptions& options) {
  std::unique_ptr<SpanData> data = NewSpanData();
  data->name.assign(name.data(), name.size());
  // A parent that is absent or not valid is treated alike: the span becomes a root with a fresh
  // trace id, and its parent fields stay unset.
  if (options.parent && options.parent->IsValid()) {
    data->context.trace_id = options.parent->trace_id;
    data->parent_span_id = options.parent->span_id;
    data->parent = *options.parent;
  } else {
    data->context.trace_id = ids_->NewTraceId();
  }
  data->context.span_id = ids_->NewSpanId();
  data->context.flags = kTraceFlagsSampled;
  data->context.remote = false;
  for (const auto& [key, value] : attributes) data->attributes.Set(key, value);
  if (!links.empty()) data->links = links;
  data->scope = scope_;
  // The start is read last, so copying attributes and links does not count as part of the
  // operation. The constructor reads the steady clock right after.
  data->start_time = std::chrono::system_clock::now();
  return std::make_shared<Span>(Span::Key{}, processor_, std::move(data));
}

// A null generator selects the default one, so tracers can use ids_ without a check.
TracerProvider::TracerProvider(std::shared_ptr<SpanProcessor> processor, std::shared_ptr<const Resource> resource,
                               std::shared_ptr<IdGenerator> ids)
    : processor_(std::move(processor)), resource_(std::move(resource)),
      ids_(ids ? std::move(ids) : DefaultIdGenerator()) {}

TracerProvider::~TracerProvider() { processor_->Shutdown(std::chrono::seconds(5)); }

// Each call builds a new scope and tracer, even for a name seen before; the resource is shared
// between them.
std::shared_ptr<Tracer> TracerProvider::GetTracer(const std::string& name, const std::string& version,
                                                  const std::string& schema_url) {
  auto scope = std::make_shared<InstrumentationScope>();
  scope->name = name;
  scope->version = version;
  scope->schema_url = schema_url;
  scope->resource = resource_;
  return std::make_shared<Tracer>(processor_, std::move(scope), ids_);
}

}  // namespace trace
}  // namespace wft
}  // namespace kova

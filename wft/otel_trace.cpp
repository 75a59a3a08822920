/*
 * Assembles exporter, processor and provider in that order, each handed to the next, and starts
 * spans from the provider's tracer. Both factories turn a TraceInfo into a layer context with
 * ContextOf and pass the new span through Wrap. An empty otel_tracer_ is how they recognise that
 * no pipeline was built.
 */
#include "wft/otel_trace.h"

#include <cstdio>

#include "wft/log.h"
#include "wft/otel_span.h"
#include "wft/trace/batch_span_processor.h"
#include "wft/trace/jaeger_http_exporter.h"
#include "wft/trace/jaeger_udp_exporter.h"
#include "wft/trace/stdout_exporter.h"
#include "wft/trace/tracer.h"

namespace kova {
namespace wft {
namespace {

constexpr std::chrono::milliseconds kScheduleDelay{5000};

// The exporter of a tracer type, or null for a type without a pipeline.
std::unique_ptr<trace::SpanExporter> CreateExporter(const TraceConfig& config) {
  switch (config.tracer_type) {
    case LOCAL:
    case GULVANE: {
      trace::JaegerUdpExporterOptions options;
      options.host = "127.0.0.1";
      options.port = 6832;
      return std::make_unique<trace::JaegerUdpExporter>(options);
    }
    case JAEGER: {
      trace::JaegerHttpExporterOptions options;
      options.endpoint = OTelTrace::JaegerEndpoint(config.jaeger_ip);
      return std::make_unique<trace::JaegerHttpExporter>(options);
    }
    case STDOUT:
      return std::make_unique<trace::StdoutSpanExporter>();
    default:
      return nullptr;
  }
}

// flags is a parameter of its own because a parent keeps the flags of its TraceInfo while a link
// is given the sampled flag.
trace::SpanContext ContextOf(const TraceInfo& info, uint8_t flags, bool remote) {
  trace::SpanContext context;
  context.trace_id = trace::TraceIdFromWords(info.trace_id_high, info.trace_id_low);
  context.span_id = trace::SpanIdFromWord(info.span_id);
  context.flags = flags;
  context.remote = remote;
  return context;
}

WorkflowSpan* Wrap(std::shared_ptr<trace::Span> span, const std::string& name) {
  if (!span) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Opentelemetry start span %s failed", name.c_str());
    return nullptr;
  }
  return new OTelSpan(std::move(span));
}

}  // namespace

std::string OTelTrace::JaegerEndpoint(uint32_t ip) {
  char text[64];
  // An ip of 0x01020304 prints its octets as 1, 2, 3, 4. The longest result has 32 characters, so
  // the buffer cannot truncate it.
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u:14268/api/traces", (ip >> 24) & 0xffu, (ip >> 16) & 0xffu,
                (ip >> 8) & 0xffu, ip & 0xffu);
  return text;
}

OTelTrace::OTelTrace(const std::string& service_name, const TraceConfig& config) {
  std::unique_ptr<trace::SpanExporter> exporter = CreateExporter(config);
  if (!exporter) return;
  // Has to happen before the exporter is moved into a processor. The rest of the pipeline is still
  // built, so the factories go on starting spans. The switch is read once here; changing it later
  // does not affect this tracer.
  if (!config.enabled.load()) exporter->Shutdown(std::chrono::microseconds::max());

  std::shared_ptr<trace::SpanProcessor> processor;
  if (config.tracer_type == STDOUT) {
    processor = std::make_shared<trace::SimpleSpanProcessor>(std::move(exporter));
  } else {
    trace::BatchSpanProcessorOptions options;
    options.max_queue_size = config.max_queue_size;
    options.schedule_delay = kScheduleDelay;
    // Equal to the queue size, so a full queue fits into one batch.
    options.max_export_batch_size = config.max_queue_size;
    processor = std::make_shared<trace::BatchSpanProcessor>(std::move(exporter), options);
  }
  trace::AttributeList attributes;
  attributes.Set("service.name", AttributeValue(std::string_view(service_name)));
  provider_ = std::make_shared<trace::TracerProvider>(std::move(processor), trace::Resource::Create(attributes, ""));
  otel_tracer_ = provider_->GetTracer("global-tracer", "1.7.0", "");
}

OTelTrace::~OTelTrace() {
  otel_tracer_.reset();
  provider_.reset();
}

WorkflowSpan* OTelTrace::StartSpan_(TraceInfo info, const std::string& name) {
  if (!otel_tracer_) return nullptr;
  trace::StartSpanOptions options;
  // With span_id 0 the parent stays unset, even if info carries a trace id.
  if (info.span_id != 0) options.parent = ContextOf(info, info.flags, true);
  return Wrap(otel_tracer_->StartSpan(name, {}, {}, options), name);
}

WorkflowSpan* OTelTrace::StartSpan_(TraceInfo info, const std::string& name, const std::list<TraceInfo>& links) {
  if (!otel_tracer_) return nullptr;
  trace::StartSpanOptions options;
  // Set without looking at span_id, unlike in the overload without links.
  options.parent = ContextOf(info, info.flags, true);
  std::vector<trace::SpanContext> contexts;
  for (const TraceInfo& p : links) {
    if (p.trace_id_high == 0 && p.trace_id_low == 0) continue;
    // The parent is already recorded as such, so it is not linked again. All three ids must match:
    // with a parent of trace 1:2 and span 7, a link to span 7 of that trace is dropped and one to
    // span 8 is kept.
    if (p.trace_id_high == info.trace_id_high && p.trace_id_low == info.trace_id_low && p.span_id == info.span_id) {
      continue;
    }
    // The link's own flags are not carried over.
    contexts.push_back(ContextOf(p, trace::kTraceFlagsSampled, false));
  }
  return Wrap(otel_tracer_->StartSpan(name, {}, contexts, options), name);
}

}  // namespace wft
}  // namespace kova

// The concrete tracer of libkova-wft: builds a span pipeline of the tracing layer (wft/trace/)
// from a TraceConfig and implements WorkflowTrace's two span factories over it. Pipelines by
// tracer type: LOCAL (1) and GULVANE (3) send to the node's agent at 127.0.0.1:6832 over UDP
// (compact thrift), JAEGER (2) to the collector "<jaeger_ip>:14268/api/traces" over HTTP, both
// through the batch processor (queue and batch size max_queue_size, 5000 ms delay); STDOUT (4)
// writes each span to standard output at its end (simple processor). Any other type builds no
// pipeline and both factories return null. A disabled configuration shuts the exporter down
// before use, so its tracer exports nothing.
// Failure: the constructor throws when the exporter's transport cannot be opened (the facade
// retries); a factory that gets no span logs "Opentelemetry start span <name> failed" and
// returns null.
// Threads: the factories may run on many threads at once. Destroying the tracer releases its
// layer tracer, then the provider, which exports the queued spans (waiting at most 5 s); spans
// still open keep the pipeline alive until they end.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "wft/trace_config.h"
#include "wft/workflow_trace.h"

#pragma GCC visibility push(hidden)
namespace kova {
namespace wft {
namespace trace {
class TracerProvider;
class Tracer;
}  // namespace trace
}  // namespace wft
}  // namespace kova
#pragma GCC visibility pop

namespace kova {
namespace wft {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"  // hidden field types in an exported class
class OTelTrace : public WorkflowTrace {
 public:
  OTelTrace(const std::string& service_name, const TraceConfig& config);
  ~OTelTrace() override;

  // A span continuing info when its span_id is not 0 (explicit remote parent with info's ids
  // and flags), else a span starting a new trace. Null without a pipeline.
  WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name) override;
  // A span whose parent is info, linked to every other context of links whose trace id is not
  // zero. Null without a pipeline.
  WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name, const std::list<TraceInfo>& links) override;

  // The collector endpoint of the JAEGER type: "a.b.c.d:14268/api/traces" from the address's
  // octets, most significant first.
  static std::string JaegerEndpoint(uint32_t jaeger_ip);

 private:
  std::shared_ptr<trace::TracerProvider> provider_;  // empty without a pipeline
  std::shared_ptr<trace::Tracer> otel_tracer_;       // empty without a pipeline
};
#pragma GCC diagnostic pop

}  // namespace wft
}  // namespace kova

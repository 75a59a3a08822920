// The configuration of workflow tracing: whether it is on, which exporter the tracer uses, the
// root-span sampler and the per-workflow switches of root spans (granular). A daemon hands one
// to the tracing facade, or the library builds it from the configuration database.
// Threads: a copyable record; enabled is atomic and may be read and written from any thread,
// the other fields are guarded by whoever holds the record. IsValidConfig reports a failure
// by its error line and false.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "wft/workflow_sampler.h"

namespace kova {
namespace wft {

enum TracerType : uint32_t {
  LOCAL = 1,    // the node's agent over UDP
  JAEGER = 2,   // a collector at jaeger_ip over HTTP
  GULVANE = 3,  // as LOCAL
  STDOUT = 4,   // standard output
};

struct TraceConfig {
  TraceConfig() = default;
  // Copies store enabled atomically and rebuild granular from the source's entries.
  TraceConfig(const TraceConfig& other);
  TraceConfig& operator=(const TraceConfig& other);

  std::atomic<bool> enabled{false};  // tracing on; default off
  uint32_t tracer_type = LOCAL;      // a TracerType; default LOCAL
  uint32_t jaeger_ip = 0;            // IPv4 of the collector for JAEGER, first octet most significant
  uint32_t max_queue_size = 1000;    // queue size and batch size of the span processor, spans
  uint32_t sampler_type = CONST;     // a TraceSamplerType; default CONST
  double sampler_param = 1.0;        // parameter of the sampler; default 1.0 (every root span)
  std::map<std::string, bool> granular;  // root span name -> whether its root spans are traced

  // The tag that a granular setting from the configuration database must carry: "TN".
  static const std::string WORKFLOW_TN_TAG_LABEL;

  // False, after one error line naming the first failing check, when the record cannot be
  // applied. The tracer type itself, enabled and granular are not checked.
  bool IsValidConfig() const;
  // Whether other (the new configuration) differs from this one (the one in force) in a way
  // that needs a new tracer; logs the new values when it does. granular never counts.
  bool IsConfigChanged(const TraceConfig& other) const;
};

// Printed names: "Local", "Jaeger", "Gulvane", any other value "Invalid" (STDOUT included).
const char* TracerTypeName(uint32_t tracer_type);
// Printed names: "Const", "Probabilistic", "RateLimiting", any other value "Invalid".
const char* SamplerTypeName(uint32_t sampler_type);

}  // namespace wft
}  // namespace kova

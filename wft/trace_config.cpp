/*
 * Copies, checks and compares tracing settings, and turns their numeric type codes into text for
 * log lines. Validation stops at the first failing check, so a record with several bad fields logs
 * only one of them. Comparison looks first at the fields that matter whatever the tracer type,
 * then at the collector address. No lock is taken here: only enabled is read atomically.
 */
#include "wft/trace_config.h"

#include <cmath>

#include "wft/log.h"

namespace kova {
namespace wft {

const std::string TraceConfig::WORKFLOW_TN_TAG_LABEL = "TN";

// std::atomic cannot be copied, so the members first take their in-class defaults and the
// assignment then overwrites them.
TraceConfig::TraceConfig(const TraceConfig& other) { *this = other; }

TraceConfig& TraceConfig::operator=(const TraceConfig& other) {
  // Without this check, granular.clear() below would empty the source before its entries are
  // copied.
  if (this == &other) return *this;
  enabled.store(other.enabled.load());
  tracer_type = other.tracer_type;
  jaeger_ip = other.jaeger_ip;
  max_queue_size = other.max_queue_size;
  sampler_type = other.sampler_type;
  sampler_param = other.sampler_param;
  granular.clear();
  granular.insert(other.granular.begin(), other.granular.end());
  return *this;
}

bool TraceConfig::IsValidConfig() const {
  // A zero address fails only for JAEGER; a LOCAL record with jaeger_ip 0 passes.
  if (tracer_type == JAEGER && jaeger_ip == 0) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid Jaeger IP address");
    return false;
  }
  if (max_queue_size == 0) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid max queue size");
    return false;
  }
  if (sampler_type != CONST && sampler_type != PROBABILISTIC && sampler_type != RATE_LIMITING) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid sampler type %d", static_cast<int>(sampler_type));
    return false;
  }
  // NaN passes the range comparisons but cannot become a sampler.
  const double param = sampler_param;
  // Only the two exact values pass, so 0.5 is rejected. NaN equals neither of them and is rejected
  // by the same test.
  if (sampler_type == CONST && !(param == 0.0 || param == 1.0)) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid sampler param %f for type CONST", param);
    return false;
  }
  if (sampler_type == PROBABILISTIC && (std::isnan(param) || param < 0.0 || param > 1.0)) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid sampler param %f for type PROBABILISTIC", param);
    return false;
  }
  // There is no upper bound: 2500.0 passes, and so does 0.0.
  if (sampler_type == RATE_LIMITING && (std::isnan(param) || param < 0.0)) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Invalid sampler param %f for type RATE_LIMITING", param);
    return false;
  }
  return true;
}

bool TraceConfig::IsConfigChanged(const TraceConfig& other) const {
  // The parameter is compared exactly, so 0.1 against 0.1000001 counts as a change.
  if (enabled.load() != other.enabled.load() || tracer_type != other.tracer_type ||
      max_queue_size != other.max_queue_size || sampler_type != other.sampler_type ||
      sampler_param != other.sampler_param) {
    KOVA_WFT_LOG(log_level::kInfo)
        .put("Workflow tracing configuration changes to type %s, max_queue_size %u, sampling type %s, "
             "sampling param %lf",
             TracerTypeName(other.tracer_type), other.max_queue_size, SamplerTypeName(other.sampler_type),
             other.sampler_param);
    return true;
  }
  // Both records have the same tracer type here, since a difference has already returned true
  // above.
  if (tracer_type != JAEGER) return false;  // the collector address matters only to JAEGER
  if (jaeger_ip != other.jaeger_ip) {
    KOVA_WFT_LOG(log_level::kInfo).put("Workflow tracing configuration changes Jaeger IP to %u", other.jaeger_ip);
    return true;
  }
  return false;
}

const char* TracerTypeName(uint32_t tracer_type) {
  switch (tracer_type) {
    case LOCAL:
      return "Local";
    case JAEGER:
      return "Jaeger";
    case GULVANE:
      return "Gulvane";
    default:
      return "Invalid";
  }
}

const char* SamplerTypeName(uint32_t sampler_type) {
  switch (sampler_type) {
    case CONST:
      return "Const";
    case PROBABILISTIC:
      return "Probabilistic";
    case RATE_LIMITING:
      return "RateLimiting";
    default:
      return "Invalid";
  }
}

}  // namespace wft
}  // namespace kova

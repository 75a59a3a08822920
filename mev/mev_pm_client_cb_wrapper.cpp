/*
 * Bridges C callbacks and the C++ client in both directions. The metric wrappers call a C
 * collector and turn its result into a C++ value or a protobuf message. The event wrapper turns a
 * C++ event into a C record, lends it to the callback and frees it afterwards. The record is built
 * and freed by a pair of functions that rely on the same allocator and on a count that is correct
 * even for a half-built profile.
 */
#include "mev/mev_pm_client_cb_wrapper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/make_shared.hpp>

#include "mev/log.h"
#include "mev/mev_event_type.h"
#include "mev/pb_convertor.h"

// The tables and their mutex are allocated once and not deleted here, so they remain usable while
// static objects are destroyed at exit.
MevPmClientMetricCbTable& mevClientMetricCbTable = *new MevPmClientMetricCbTable;
MevPmClientEventCbTable& mevClientEventCbTable = *new MevPmClientEventCbTable;
std::mutex& mevClientCbTableMutex = *new std::mutex;

namespace {

const char kUnregistered[] = "Unregistered callback";

void WarnUnregistered() { KOVA_MEV_LOG(kova::log_level::kWarning).put(kUnregistered); }

template <typename Message>
boost::shared_ptr<Message> Collect(MevMessageCollectFn collect, MevMessageReleaseFn release) {
  // Without a release function the collector is not even called, because its record could not be
  // handed back.
  if (!collect || !release) {
    WarnUnregistered();
    return boost::shared_ptr<Message>();
  }
  void* record = collect();
  auto message = boost::make_shared<Message>();
  bool converted = false;
  try {
    // The protobuf type's full name tells the convertor which message to fill, so one template
    // serves both message kinds.
    converted = kova::mev::PbConvertor::struct2Pb(static_cast<const char*>(record),
                                                  Message::descriptor()->full_name(), message.get());
  } catch (...) {
    // The record belongs to the collector's side, so it goes back before the exception travels on.
    // A NULL record is passed to release as well, so a collector that may return NULL needs a
    // release function that accepts it.
    release(record);
    throw;
  }
  release(record);
  return converted ? message : boost::shared_ptr<Message>();
}

}  // namespace

// A missing collector and a NULL text both end as an empty string, so the caller cannot tell them
// from a collected empty text.
std::string MevPmClientMetricCbWrapper::StrMetricFunc(void*) {
  if (!strCb) {
    WarnUnregistered();
    return std::string();
  }
  const char* text = strCb();
  if (!text) {
    KOVA_MEV_LOG(kova::log_level::kWarning).put("%s: %s is NULL", "MevPmClientMetricCbWrapper::StrMetricFunc",
                                                 "collected string");
    return std::string();
  }
  return std::string(text);
}

bool MevPmClientMetricCbWrapper::BoolMetricFunc(void*) {
  if (!boolCb) {
    WarnUnregistered();
    return false;
  }
  return boolCb();
}

double MevPmClientMetricCbWrapper::NumMetricFunc(void*) {
  if (!numCb) {
    WarnUnregistered();
    return 0;
  }
  return numCb();
}

boost::shared_ptr<MetricsAgentMessage> MevPmClientMetricCbWrapper::MsgMetricFunc(void*) {
  return Collect<MetricsAgentMessage>(msgCb, msgReleaseCb);
}

boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg> MevPmClientMetricCbWrapper::CombinedMsgMetricFunc(void*) {
  return Collect<ostrim::kova::mev::AgentsMetricsMsg>(combinedMsgCb, combinedMsgReleaseCb);
}

// The callback runs only with a complete record: an empty event, an unsupported type or a failed
// allocation ends the call before it.
void MevPmClientEventCbWrapper::EventFunc(boost::shared_ptr<kova::mev::MevEventNotify> event) {
  if (!cb) {
    WarnUnregistered();
    return;
  }
  if (!event) return;
  MevEventNotifyDetail* detail = kova::mev::MakeEventNotifyDetail(*event);
  if (!detail) return;
  // The destructor frees the record when the scope ends, even if the callback leaves by an
  // exception.
  struct Freed {
    MevEventNotifyDetail* detail;
    ~Freed() { kova::mev::FreeEventNotifyDetail(detail); }
  } freed{detail};
  cb(detail);
}

namespace kova {
namespace mev {
namespace {

// Fills the profile of `detail`; false after the warning when an allocation failed.
bool FillProfile(MevEventNotifyDetail* detail, const ostrim::kova::mev::MevPluginProfileDetailMsg& msg) {
  // Each block is attached to detail as soon as it exists, so after a failure the caller can free
  // everything through detail.
  detail->profile = static_cast<MevProfileDetail*>(std::calloc(1, sizeof(MevProfileDetail)));
  if (!detail->profile) {
    KOVA_MEV_LOG(log_level::kWarning).put("No memory for profile");
    return false;
  }
  const int count = msg.entries_size();
  // Leaves count 0 and entries NULL. Going on would call calloc with a count of 0, which may
  // return NULL and be mistaken for a lack of memory.
  if (count == 0) return true;
  detail->profile->entries = static_cast<MevProfileMetric**>(std::calloc(count, sizeof(MevProfileMetric*)));
  if (!detail->profile->entries) {
    KOVA_MEV_LOG(log_level::kWarning).put("No memory for metrics");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    auto* metric = static_cast<MevProfileMetric*>(std::calloc(1, sizeof(MevProfileMetric)));
    if (!metric) {
      KOVA_MEV_LOG(log_level::kWarning).put("No memory for metrics");
      return false;
    }
    detail->profile->entries[i] = metric;
    // The count grows with each stored entry. If the third of five allocations fails, count is 2
    // and exactly those two entries are freed.
    detail->profile->count = static_cast<uint64_t>(i) + 1;  // what FreeEventNotifyDetail walks
    const auto& entry = msg.entries(i);
    // calloc has zeroed the 128 bytes and at most 127 are copied, so the name stays terminated: a
    // 200-byte name keeps its first 127 bytes, a 5-byte name is followed by zeros.
    std::memcpy(metric->name, entry.name().data(), std::min(entry.name().size(), sizeof(metric->name) - 1));
    metric->flag = entry.enabled();
    metric->value = entry.value();
  }
  return true;
}

}  // namespace

// The caller owns the result and must pass it to FreeEventNotifyDetail. All blocks come from
// calloc, so pointers not filled in stay NULL and match the std::free calls there.
MevEventNotifyDetail* MakeEventNotifyDetail(const MevEventNotify& event) {
  auto* detail = static_cast<MevEventNotifyDetail*>(std::calloc(1, sizeof(MevEventNotifyDetail)));
  if (!detail) {
    KOVA_MEV_LOG(log_level::kWarning).put("No memory for detail");
    return nullptr;
  }
  detail->eventType = static_cast<int32_t>(event.eventType);
  bool ok = true;
  switch (event.eventType) {
    case ProfileChange:
      // An event without its detail is still delivered, with profile left NULL, so callbacks must
      // check the pointer.
      if (event.profileDetail) ok = FillProfile(detail, *event.profileDetail);
      break;
    case FullsyncResult:
      if (event.fullsyncResultDetail) {
        detail->fullsyncResult = static_cast<MevFullsyncResult*>(std::calloc(1, sizeof(MevFullsyncResult)));
        if (!detail->fullsyncResult) {
          KOVA_MEV_LOG(log_level::kWarning).put("No memory for profile");
          ok = false;
          break;
        }
        detail->fullsyncResult->value1 = event.fullsyncResultDetail->first();
        detail->fullsyncResult->value2 = event.fullsyncResultDetail->second();
      }
      break;
    case ChannelRecover:
    case MetricManagerConfigPresent:
    case MetricManagerConfigRevoked:
      break;
    // Any other type gives no record, and so EventFunc never calls the callback for it.
    default:
      KOVA_MEV_LOG(log_level::kWarning).put("Invalid event %d", static_cast<int>(event.eventType));
      ok = false;
      break;
  }
  if (!ok) {
    FreeEventNotifyDetail(detail);
    return nullptr;
  }
  return detail;
}

// Accepts partly built records, since std::free ignores NULL. Inner blocks go first because their
// addresses are read from the outer ones.
void FreeEventNotifyDetail(MevEventNotifyDetail* detail) {
  if (!detail) return;
  if (detail->profile) {
    if (detail->profile->entries) {
      for (uint64_t i = 0; i < detail->profile->count; ++i) std::free(detail->profile->entries[i]);
      std::free(detail->profile->entries);
    }
    std::free(detail->profile);
  }
  std::free(detail->fullsyncResult);
  std::free(detail);
}

}  // namespace mev
}  // namespace kova

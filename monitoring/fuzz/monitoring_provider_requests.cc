// Fuzz entry point: what the local monitoring provider sends the link. The input is cut into
// chunks (a length byte, then that many bytes); each chunk that parses, as the RPC layer would
// hand it on, goes to the Subscribe stream's observer as a request and to the host-data observer
// as an answer. The link runs on a node without a SmartNIC uuid, so every answer is dropped
// unsent. Nothing may throw out or leak; full syncs and node id notifications (and only they)
// ask the source for a full report; the SmartNIC uuid is always a 36-character text. The work
// the link posts runs at the end of each input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/timer.h"
#include "monitoring/alarms_provider_communicator.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "monitoring/provider_observers.h"
#include "snutil/sn_util.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/monitoring/recording_event_source.h"

namespace {

namespace pb = ostrim::kova::monitoring;

struct Link {
  Link() : provider(kova::monitoring::GetProviderOptions(), "event-source"), source(timers) {
    kova::monitoring::library_log_level = 0;
    SNUtil::library_log_level = 0;
    // No SmartNIC: the link stays without connection and stub.
    bareMetalCmd = "/bin/false";
    RETRY_IP_FETCH_DELAY = 0;
    RETRY_CMD_EXEC_HOST_NUM_MAX = 1;
    RETRY_IP_FETCH_HOST_NUM_MAX = 1;
    link.reset(new kova::monitoring::AlarmsProviderCommunicator(source, provider, "fuzz-source"));
    lifeline.reset(new kova::monitoring::detail::LinkLifeline);
    lifeline->link = link.get();
  }
  // The provider's loop never runs on a thread here: what the link posts (a subscription after
  // every host-data answer) runs on the fuzzing thread at the end of each input, so nothing
  // piles up from one input to the next.
  void RunPosted() {
    boost::asio::io_context& loop = provider.dispatcher().io_service();
    loop.restart();
    loop.poll();
  }

  kova::NoopTimerFactory timers;
  kova::AsioKovaProvider provider;
  kova::testing::RecordingEventSource source;
  std::unique_ptr<kova::monitoring::AlarmsProviderCommunicator> link;
  boost::shared_ptr<kova::monitoring::detail::LinkLifeline> lifeline;
};

Link& TheLink() {
  static Link* link = new Link;  // kept for the process: the provider's threads stay up
  return *link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Link& l = TheLink();
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at++];
    const size_t take = length < size - at ? length : size - at;
    const std::string chunk(reinterpret_cast<const char*>(data + at), take);
    at += take;

    pb::MonitoringSubClientRequestMsg request;
    if (request.ParseFromString(chunk)) {
      const size_t before = l.source.ReportAllCount();
      // The observer deletes itself at the end of its call.
      auto* observer = new kova::monitoring::ClientLibraryService(l.lifeline);
      observer->Next(request);
      const bool full = request.has_type() && (request.type() == 2 || request.type() == 4);
      KOVA_FUZZ_CHECK(l.source.ReportAllCount() == before + (full ? 1 : 0));
      observer->CallStatus(kova::rpc::Status());
    }
    pb::MonitoringHostDataResponseMsg answer;
    if (answer.ParseFromString(chunk)) {
      auto* observer = new kova::monitoring::GetHostDataObserver(l.lifeline);
      observer->Next(answer);
      observer->CallStatus(kova::rpc::Status());
      KOVA_FUZZ_CHECK(l.link->GetDpuId().size() == 36);
    }
  }
  l.RunPosted();
  return 0;
}

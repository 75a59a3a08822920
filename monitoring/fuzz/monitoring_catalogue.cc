// Fuzz entry point: outside bytes as the monitoring plug-in reads them. The input is written to
// a file and loaded once as an event catalogue and once as the customisation file of a small
// fixed catalogue; then it goes as a feature context through StringToJson, the reporting
// worker's "dpu_id" rewrite and the syslog reporter's template rendering. Nothing may throw out
// or leak, and every definition in a table afterwards survives its own JSON text: read back as
// a catalogue entry it is the same definition.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/config_mgr.h"
#include "monitoring/event_logger.h"
#include "monitoring/reporting_mgr.h"
#include "monitoring/syslog_reporter.h"
#include "platform/logging/logger.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"

namespace {

namespace pt = boost::property_tree;
using kova::monitoring::Config;

constexpr uint16_t kFeature = 7;

// The definition read back from its own JSON text must be the same definition (the floating
// threshold aside: its text keeps 6 digits and a catalogue never carries it).
void CheckDefinitions(const kova::monitoring::ConfigMgr& mgr) {
  for (const auto& config : mgr.GetAllConfigs()) {
    KOVA_FUZZ_CHECK(config);
    KOVA_FUZZ_CHECK(config->feature_id == kFeature);
    KOVA_FUZZ_CHECK(config->source_id == "fuzz");
    const std::string text = config->ToJsonString();
    KOVA_FUZZ_CHECK(!text.empty());
    pt::ptree root;
    std::istringstream in(text);
    pt::read_json(in, root);
    KOVA_FUZZ_CHECK(root.size() == 1 && root.begin()->first == config->config_key);
    auto back = kova::monitoring::ConfigFromCatalogue(config->config_key, root.begin()->second, kFeature, "fuzz");
    Config expected(*config);
    expected.threshold_floating_point = boost::none;
    KOVA_FUZZ_CHECK(*back == expected);
    KOVA_FUZZ_CHECK(back->description == config->description && back->severity == config->severity &&
                    back->interrupt_delta_log_level == config->interrupt_delta_log_level);
    KOVA_FUZZ_CHECK(back->ToJsonString() == expected.ToJsonString());
  }
}

// Counts the events that went all the way through the worker.
class Done : public kova::monitoring::ProviderReporterBase {
 public:
  bool Report(boost::shared_ptr<kova::monitoring::ReportedEvent>&) override {
    ++count;
    return true;
  }
  std::string GetDpuId() override { return "bbbbbbbb-0000-0000-0000-00000a000001"; }
  bool RequestSourceSync() override { return true; }
  std::atomic<size_t> count{0};
};

class Factory : public kova::monitoring::ReporterFactory {
 public:
  boost::shared_ptr<kova::monitoring::ProviderReporterBase> MakeProviderReporter(
      kova::monitoring::EventSourceInterface&, const std::string&) override {
    return provider;
  }
  boost::shared_ptr<kova::monitoring::Reporter> MakeSnmpReporter(kova::monitoring::EventSourceInterface&) override {
    return done;
  }
  boost::shared_ptr<Done> provider = boost::make_shared<Done>();
  boost::shared_ptr<Done> done = boost::make_shared<Done>();
};

struct Pipeline {
  Pipeline() : source(timers), factory(boost::make_shared<Factory>()), reporting(source, factory) {
    reporting.Start("fuzz", logger, true);
  }
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source;
  boost::shared_ptr<Factory> factory;
  kova::monitoring::EventLogger logger;
  kova::monitoring::ReportingMgr reporting;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::Logger::logLevel.store(0);
  if (size > 256 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  kova::testing::TempDir dir;
  const std::string file = dir.File("input.json");
  kova::testing::WriteTextFile(file, input);
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source(timers);

  {
    // As the catalogue.
    kova::monitoring::ConfigMgr mgr(kFeature, "fuzz", source, 10000, file, dir.File("none.json"));
    mgr.Init();
    CheckDefinitions(mgr);
  }
  {
    // As the customisation of a fixed catalogue, at start and again at run time.
    pt::ptree catalogue;
    catalogue.push_back({"a", kova::testing::CatalogueEntry(kFeature, 1)});
    pt::ptree b = kova::testing::CatalogueEntry(kFeature, 2);
    b.put("threshold", 75);
    b.put("interrupt_delta_log_level", "info");
    catalogue.push_back({"b.c", b});
    const std::string events = dir.File("events.json");
    kova::testing::WriteJsonFile(events, catalogue);
    kova::monitoring::ConfigMgr mgr(kFeature, "fuzz", source, 10000, events, file);
    KOVA_FUZZ_CHECK(mgr.Init());
    KOVA_FUZZ_CHECK(mgr.GetAllConfigs().size() == 2);
    mgr.ReadAndProcessConfig(file, true, true);
    CheckDefinitions(mgr);
    for (const auto& config : mgr.GetAllConfigs()) KOVA_FUZZ_CHECK(config->sampling_interval != 0);
  }
  {
    // As a feature context.
    kova::monitoring::ReportingMgr::StringToJson(input);
    static Pipeline* pipeline = new Pipeline();  // one worker for the whole run
    auto config = kova::monitoring::ConfigFromCatalogue("k", kova::testing::CatalogueEntry(kFeature, 1), kFeature,
                                                        "fuzz");
    config->description = "Port {port} of {entity_id}: {a}{b} {dpu_id}";
    config->description_on_clear = "{port}\n{missing";
    const size_t before = pipeline->factory->done->count;
    boost::uuids::uuid entity{};
    pipeline->reporting.ReportEvent(entity, config, true, input, false);
    pipeline->reporting.ReportEvent(entity, config, false, input, false);
    KOVA_FUZZ_CHECK(kova::testing::WaitUntil([&] { return pipeline->factory->done->count >= before + 2; }));

    kova::monitoring::SyslogReporter direct(pipeline->logger);
    auto event = boost::make_shared<kova::monitoring::ReportedEvent>(entity, config, true, input);
    direct.Report(event);
    KOVA_FUZZ_CHECK(event->featureContext == input);  // the reporter reads a copy
  }
  return 0;
}

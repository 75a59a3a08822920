// Fuzz entry point: outside bytes as the trap reporter and the node identity read them. The
// input is the node description, the serial number and "varbinds.json" of a fixture tree, and
// the feature context, event type and source id of one transition. Nothing may throw out or
// leak, and a written trap file must keep the line format: every line but the three header
// lines is "." oid "|" type "|" value, the last is ";", and the name stays in the spool.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/node_info_helper.h"
#include "monitoring/reported_event.h"
#include "monitoring/snmp_reporter.h"
#include "platform/logging/logger.h"
#include "snutil/sn_util.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir_core.h"

namespace {

namespace fs = boost::filesystem;

void CheckTrap(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  KOVA_FUZZ_CHECK(lines.size() >= 11);
  KOVA_FUZZ_CHECK(lines.back() == ";");
  KOVA_FUZZ_CHECK(lines[1] == "6");
  for (size_t i = 3; i + 1 < lines.size(); ++i) {
    KOVA_FUZZ_CHECK(!lines[i].empty() && lines[i][0] == '.');
    size_t first = lines[i].find('|');
    KOVA_FUZZ_CHECK(first != std::string::npos);
    KOVA_FUZZ_CHECK(lines[i].find('|', first + 1) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::Logger::logLevel.store(0);
  // No SmartNIC here: the reporter's node utility asks a tool that fails at once.
  bareMetalCmd = "/bin/false";
  RETRY_IP_FETCH_DELAY = 0;
  if (size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  kova::testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  kova::monitoring::detail::SetPathRootForTest(root);
  kova::testing::WriteTextFile(root + "/etc/kova_issue", "node-type kova-edge\n" + input);
  kova::testing::WriteTextFile(root + "/common/configs/serial_number", input);
  kova::testing::WriteTextFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json", input);
  fs::create_directories(root + "/var/spool/snmp");
  {
    kova::monitoring::NodeInfoHelper helper(root + "/host-cfg.xml", root + "/etc/kova_issue");
    helper.IsManagedNode();
    helper.IsMpNode();
    helper.GetApplNodeUuid();
    kova::testing::WriteTextFile(root + "/host-cfg.xml", input);
    helper.GetNodeUuidFromHostCfg();
  }
  {
    kova::NoopTimerFactory timers;
    kova::testing::RecordingEventSource source(timers);
    source.GetNodeInfoHelper().SetNodeUuid(input);
    kova::monitoring::SnmpReporter reporter(source);
    if (!reporter.LoadVarbinds()) {
      // The input is no varbinds table: give one, so the context lines are reached.
      kova::testing::WriteTextFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json",
                                   R"({"VM_NAME_OID": "1.2.3", "A_OID": "4.5"})");
    }
    kova::monitoring::SnmpReporter ready(source);
    auto config = kova::monitoring::ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, input);
    config->event_type = input;
    config->event_true_snmp_oid = input;
    boost::uuids::uuid id{};
    auto event = boost::make_shared<kova::monitoring::ReportedEvent>(id, config, true, input);
    ready.Report(event);
    for (const auto& e : fs::directory_iterator(root + "/var/spool/snmp")) {
      KOVA_FUZZ_CHECK(e.path().extension() == ".trp");
      CheckTrap(e.path().string());
    }
  }
  kova::monitoring::detail::SetPathRootForTest("");
  return 0;
}

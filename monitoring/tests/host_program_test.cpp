// A C host program loads the plug-in with dlopen and drives one source over a fixture tree:
// a catalogue, "node-type kova-manager", a serial number, varbinds, the spool and a listener on
// the control socket. The two traps it causes are re-read by an independent parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "testing/fake_tool.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/control_socket_listener.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using kova::testing::WriteTextFile;

size_t TrapCount(const std::string& spool) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(spool)) n += e.path().extension() == ".trp";
  return n;
}

TEST(HostProgramTest, ACHostRaisesAndDeletesAnEntity) {
  kova::testing::TempDir root;
  const std::string dir = root.path();
  pt::ptree catalogue;
  for (uint16_t id : {1, 2}) {
    pt::ptree e = kova::testing::CatalogueEntry(7, id);
    e.put("sample_size", 1);
    e.put("sensitivity", 100);
    e.put("threshold", 1);
    e.put("event_true_snmp_oid", "1.3.6.1.4.1.4417.120.2.0." + std::to_string(10 + id));
    e.put("event_false_snmp_oid", "1.3.6.1.4.1.4417.120.2.0." + std::to_string(20 + id));
    catalogue.push_back({"key" + std::to_string(id), e});
  }
  kova::testing::WriteJsonFile(dir + "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json", catalogue);
  WriteTextFile(dir + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json",
                R"({"VM_NAME_OID": "1.3.6.1.4.1.4417.120.1.2.1"})");
  WriteTextFile(dir + "/etc/kova_issue", "node-type kova-manager\n");
  WriteTextFile(dir + "/common/configs/serial_number", "uuid=99999999-8888-7777-6666-555555555555\n");
  fs::create_directories(dir + "/var/spool/snmp");
  fs::create_directories(dir + "/var/run");
  kova::testing::ControlSocketListener listener(dir + "/var/run/snmp.ctl");
  kova::testing::FakeTool quorcli(dir, "quorcli");
  quorcli.On("hardwareinternal baremetal get",
             kova::testing::FakeToolReply{
                 R"({"Local Endpoint Address":"169.254.0.2","Peer Transport Address":"169.254.0.1"})", "", 0});

  setenv("LD_LIBRARY_PATH", KOVA_PLUGIN_DIR, 1);
  kova::testing::OutsideProgram host({KOVA_HOST_PROGRAM, KOVA_HOST_SHIM, dir, quorcli.path()});
  ASSERT_TRUE(host.WaitForOutput("ready", std::chrono::seconds(30))) << host.Output();
  const std::string spool = dir + "/var/spool/snmp";
  EXPECT_TRUE(kova::testing::WaitUntil([&] { return TrapCount(spool) == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(listener.WaitForBytes(2, std::chrono::seconds(10)));
  host.CloseStdin();
  ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(30)));
  EXPECT_NE(host.Output().find("host ok"), std::string::npos) << host.Output();
  EXPECT_EQ(listener.Bytes(), "NN");

  // Every trap file through the independent reader of the trap format.
  std::vector<std::string> args = {"python3", KOVA_TRAP_CHECKER};
  for (const auto& e : fs::directory_iterator(spool)) args.push_back(e.path().string());
  kova::testing::OutsideProgram check(args);
  ASSERT_TRUE(check.WaitForExit(std::chrono::seconds(30)));
  EXPECT_NE(check.Output().find("traps ok: 2"), std::string::npos) << check.Output();
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

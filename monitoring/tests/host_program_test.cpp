// A C host program loads the plug-in with dlopen and drives one source over a fixture tree:
// a catalogue, "node-type kova-manager", a serial number, varbinds, the spool and a listener on
// the control socket, and the shim's recording provider slot. The two traps it causes are
// re-read by an independent parser. The host
// runs in a private network namespace (so a port the plug-in opens stays inside); once under
// the path root, once with the real paths in an overlay of the machine's root.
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
#include "testing/mount_namespace.h"
#include "testing/network_namespace.h"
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

// Writes the fixture tree below `root` ("": the real paths), runs the host program with that
// root, and checks its two traps and two wake-up bytes.
void RunHostOver(const std::string& root) {
  pt::ptree catalogue;
  for (uint16_t id : {1, 2}) {
    pt::ptree e = kova::testing::CatalogueEntry(7, id);
    e.put("sample_size", 1);
    e.put("sensitivity", 100);
    e.put("threshold", 1);
    e.put("event_true_snmp_oid", "1.3.6.1.4.1.4417.120.2.0." + std::to_string(10 + id));
    e.put("event_false_snmp_oid", "1.3.6.1.4.1.4417.120.2.0." + std::to_string(20 + id));
    e.put("cluster_event", id == 1);
    catalogue.push_back({"key" + std::to_string(id), e});
  }
  kova::testing::WriteJsonFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json", catalogue);
  WriteTextFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json",
                R"({"VM_NAME_OID": "1.3.6.1.4.1.4417.120.1.2.1"})");
  WriteTextFile(root + "/etc/kova_issue", "node-type kova-manager\n");
  WriteTextFile(root + "/common/configs/serial_number", "uuid=99999999-8888-7777-6666-555555555555\n");
  const std::string spool = root + "/var/spool/snmp";
  fs::create_directories(spool);
  fs::create_directories(root + "/var/run");
  kova::testing::ControlSocketListener listener(root + "/var/run/snmp.ctl");
  kova::testing::TempDir tools;
  kova::testing::FakeTool quorcli(tools.path(), "quorcli");
  quorcli.On("hardwareinternal baremetal get",
             kova::testing::FakeToolReply{
                 R"({"Local Endpoint Address":"169.254.0.2","Peer Transport Address":"169.254.0.1"})", "", 0});

  setenv("LD_LIBRARY_PATH", KOVA_PLUGIN_DIR, 1);
  kova::testing::OutsideProgram host({KOVA_HOST_PROGRAM, KOVA_HOST_SHIM, root, quorcli.path()});
  ASSERT_TRUE(host.WaitForOutput("ready", std::chrono::seconds(30))) << host.Output();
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

// The body in a private network namespace where one can be made; as it is otherwise (the
// plug-in opens no port of its own yet, so the run means the same).
void InPrivateNetworkIfAvailable(const std::function<void()>& body) {
  if (!kova::testing::NetworkNamespaceUnavailableReason().empty()) {
    body();
    return;
  }
  EXPECT_TRUE(kova::testing::InPrivateNetwork(body, 120));
}

TEST(HostProgramTest, ACHostRaisesAndDeletesAnEntity) {
  kova::testing::TempDir root;
  InPrivateNetworkIfAvailable([&] { RunHostOver(root.path()); });
}

TEST(HostProgramTest, ACHostWithTheRealPaths) {
  std::string why = kova::testing::MountNamespaceUnavailableReason();
  if (why.empty()) why = kova::testing::NetworkNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(fs::exists("/common/configs/serial_number")) << "this machine has the real tree";
  // "/common/configs" and "/opt/ostrim" exist only in the child's overlay of "/".
  EXPECT_TRUE(kova::testing::InOverlayRoot({"/var/spool/snmp"}, [] {
    EXPECT_TRUE(kova::testing::InPrivateNetwork([] { RunHostOver(""); }, 120));
  }, 150));
  EXPECT_FALSE(fs::exists("/common/configs/serial_number"));
  EXPECT_FALSE(fs::exists("/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json"));
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

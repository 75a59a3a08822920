// The link against an independent agent written in Python from the frame layout alone: both
// sides' records of the same session must agree.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "mev/mev_pm_client_notification_registry_entry.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/tests/mev_link_fixture.h"
#include "testing/network_namespace.h"
#include "testing/temp_dir.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the agent inherits
// the test's environment.
extern char** environ;

namespace kova {
namespace mev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls every 10 ms and looks before checking the time, so a file that already exists succeeds
// even with a zero deadline. It waits for existence only, not for complete content.
bool WaitFile(const std::string& path, milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool WaitExit(pid_t pid, milliseconds deadline, int* status) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  while (waitpid(pid, status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // The blocking wait after SIGKILL reaps the child, so a timeout leaves no zombie behind.
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Returns void because the ASSERT macros leave the function with a plain return. The order
// matters: agent ready, callback registered, link run and stopped, agent exited, and only then the
// record read.
void Session() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kova-pyagent-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string record = std::string(dir) + "/record.json";
  std::string ready = std::string(dir) + "/ready";
  std::string script = std::string(KOVA_SOURCE_DIR) + "/mev/tests/independent_agent.py";
  std::string pydir = std::string(KOVA_BINARY_DIR) + "/generated/python";
  std::string protodir = std::string(KOVA_SOURCE_DIR) + "/proto";
  // posix_spawn wants an array of mutable char pointers ending in null; the strings above own the
  // text and must stay alive and unchanged until the call.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), pydir.data(), protodir.data(),
                             record.data(), ready.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(WaitFile(ready, seconds(20)));

  std::mutex mutex;
  // Filled by the callback and polled by the test thread, so both take `mutex`. The callback holds
  // references to the two, which are declared outside the link's block and outlive the link.
  std::vector<boost::shared_ptr<MevEventNotify>> received;
  std::string vertical = "pyvert";
  boost::unordered_set<MevEventType> events{MetricManagerConfigPresent, MetricManagerConfigRevoked, ProfileChange,
                                            FullsyncResult};
  // Registered before the link starts, so that events pushed right after connecting already have a
  // receiver.
  MevPmClientRegistryFactory::RegisterEvents(vertical, events, [&](boost::shared_ptr<MevEventNotify> n) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(n);
  });
  std::vector<std::pair<std::string, MevPmClientRc>> sent;
  {
    LinkUnderTest link("py-proc");
    link.Start();
    ASSERT_TRUE(link.Connect(10));
    auto until = std::chrono::steady_clock::now() + seconds(5);
    // Running out of time is not a failure here; the size check on `received` further down reports
    // missing events. The lock is dropped before each sleep so the callback can get in.
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (received.size() >= 4) break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The last argument decides whether an ack is asked for: the record must show m1 and m2 as
    // acked and m3 as not.
    for (const char* key : {"m1", "m2"}) sent.emplace_back(key, link.socket->SendMetric(NumericalMetric(key, 1), true));
    sent.emplace_back("m3", link.socket->SendMetric(NumericalMetric("m3", 1), false));
    // The collect request was handled before m1's ack (frame order): its answer is out once
    // no collection task is left.
    auto idle = std::chrono::steady_clock::now() + seconds(5);
    while (CollectionTasksInFlight() != 0 && std::chrono::steady_clock::now() < idle) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The stop frame closes the expected list of keys, so the link is stopped before the agent's
    // exit is awaited.
    link.Stop();
  }
  int status = 0;
  // The record is read only after the agent has exited, when nothing more can be written to it.
  ASSERT_TRUE(WaitExit(pid, seconds(20), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  boost::property_tree::ptree tree;
  boost::property_tree::read_json(record, tree);
  std::vector<std::string> keys;
  std::vector<bool> acked;
  std::vector<uint64_t> sequences;
  int answers = 0;
  for (const auto& f : tree.get_child("frames")) {
    std::string body = f.second.get<std::string>("body");
    // Collected before the answer is skipped below, because its number belongs to the same run and
    // would otherwise leave a gap.
    sequences.push_back(f.second.get<uint64_t>("sequence"));
    EXPECT_EQ(f.second.get<std::string>("process"), "py-proc");
    if (body == "collected_metric") {
      // The answer to the pushed collect request (nobody serves its set), sent from its own
      // collection thread, so its place among the other frames is not fixed.
      ++answers;
      EXPECT_TRUE(f.second.get<bool>("acked"));
      continue;
    }
    keys.push_back(body == "metric" ? f.second.get<std::string>("key") : "<event>");
    acked.push_back(f.second.get<bool>("acked"));
  }
  EXPECT_EQ(answers, 1);
  // The test itself sends only m1, m2 and m3; the other four entries come from the link starting
  // and stopping.
  EXPECT_EQ(keys, (std::vector<std::string>{"start", "heartbeat.threshold", "<event>", "m1", "m2", "m3", "stop"}));
  EXPECT_EQ(acked, (std::vector<bool>{true, true, true, true, true, false, true}));
  // The answer's thread and the test thread send concurrently: the sequences are consecutive,
  // their frames not necessarily in sequence order.
  std::sort(sequences.begin(), sequences.end());
  // The seven frames listed above and the one answer must form an unbroken run, such as 5 to 12; a
  // duplicate or a gap breaks the step of one.
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
  EXPECT_EQ(tree.get<int>("undecodable"), 0);
  for (const auto& s : sent) EXPECT_EQ(s.second, Ok) << s.first;

  std::vector<int> pushed;
  for (const auto& p : tree.get_child("pushed")) pushed.push_back(p.second.get_value<int>());
  // The agent's side of the comparison: five pushes, of which the first four must appear in
  // `received`.
  EXPECT_EQ(pushed, (std::vector<int>{7, 8, 9, 10, 11}));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), 4u);  // the collect request (11) is not an event callback's
  EXPECT_EQ(received[0]->eventType, MetricManagerConfigPresent);
  EXPECT_EQ(received[0]->timestamp, 1700000000007u);
  EXPECT_EQ(received[1]->eventType, MetricManagerConfigRevoked);
  // Fatal, because the next line dereferences the detail pointer.
  ASSERT_TRUE(received[2]->profileDetail);
  EXPECT_EQ(received[2]->profileDetail->entries(0).value(), 42u);
  ASSERT_TRUE(received[3]->fullsyncResultDetail);
  EXPECT_EQ(received[3]->fullsyncResultDetail->second(), 4u);
  unlink(record.c_str());
  unlink(ready.c_str());
  // rmdir removes only an empty directory, so both files are unlinked first.
  rmdir(dir);
}

TEST(MevPythonAgentTest, SessionRecordsAgree) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  ::testing::AssertionResult result = kova::testing::InPrivateNetwork(Session, 120);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace mev
}  // namespace kova

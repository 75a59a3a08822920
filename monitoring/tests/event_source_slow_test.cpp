// End to end on the real runtime: a change in the customisation file reaches the host's
// configuration callback with one entry at the configuration manager's real 10 s period.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "monitoring/detail/path_root.h"
#include "monitoring/event_source.h"
#include "snutil/sn_util.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

namespace pt = boost::property_tree;

// Guards calls, which the configuration callback fills while the test thread polls its size.
std::mutex mutex;
std::vector<std::vector<EventTypeCfgSampleChg>> calls;

int Record(const EventTypeCfgSampleChg* entries, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  // Copies the entries, so the checks don't depend on the array living on after the callback
  // returns.
  calls.emplace_back(entries, entries + count);
  return 0;
}

size_t Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls.size();
}

TEST(EventSourceSlowTest, ACustomisationChangeReachesTheHost) {
  kova::testing::TempDir dir;
  detail::SetPathRootForTest(dir.path());
  // Node discovery runs this command. One that fails at once, with no delay between retries, keeps
  // Start from waiting.
  bareMetalCmd = "/bin/false";
  RETRY_IP_FETCH_DELAY = 0;
  pt::ptree catalogue;
  for (uint16_t id : {1, 2}) {
    pt::ptree e = kova::testing::CatalogueEntry(7, id);
    e.put("threshold", 1);
    catalogue.push_back({"key" + std::to_string(id), e});
  }
  kova::testing::WriteJsonFile(dir.path() + "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json",
                               catalogue);
  kova::testing::WriteTextFile(dir.path() + "/etc/kova_issue", "node-type kova-drosk\n");
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(EventSource_SetConfigCallback(h, Record), 0);
  ASSERT_EQ(EventSource_Start(h), 0);
  // Start delivers the first array before it returns, which gives the baseline that the wait below
  // counts from.
  ASSERT_EQ(Calls(), 1u);
  pt::ptree custom;
  pt::ptree entry = kova::testing::CustomizationEntry(true, 30, 60, false, false);
  entry.put("threshold", 4);
  // The key has to match the catalogue's "key2" for the entry to apply to event 2.
  custom.push_back({"key2", entry});
  kova::testing::WriteJsonFile(dir.path() + "/var/run/ostrim/kova-monitoring/event_customizations.json", custom);
  // Allows for three 10 s periods and some slack, so one missed read of the file does not fail the
  // test.
  EXPECT_TRUE(kova::testing::WaitUntil([] { return Calls() >= 2; }, std::chrono::seconds(35)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(calls.size(), 2u);
    // Only the changed type is sent. Event 1 is absent, and event 2 arrives disabled with its
    // threshold moved from 1 to 4.
    ASSERT_EQ(calls[1].size(), 1u);
    EXPECT_EQ(calls[1][0].eventTypeId, 2);
    EXPECT_EQ(calls[1][0].isDisabled, 1);
    EXPECT_EQ(calls[1][0].threshold, 4);
  }
  // The source goes first, while its files can still be found under the temporary root.
  EventSource_Destroy(h);
  detail::SetPathRootForTest("");
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

// The configuration manager over files in a temporary directory: Init's outcomes, then the
// run-time watch of the customisation file on a runtime provider's dispatcher thread, its 10 s
// period advanced tick by tick on manual timers in place of the provider's.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "monitoring/config_mgr.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir.h"

namespace kova {
namespace monitoring {
namespace {

namespace pt = boost::property_tree;
using kova::testing::CatalogueEntry;
using kova::testing::CustomizationEntry;
using ConfigTable = std::map<std::string, boost::shared_ptr<Config>>;

ConfigTable Table(const ConfigMgr& mgr) {
  ConfigTable table;
  for (const auto& c : mgr.GetAllConfigs()) table[c->config_key] = c;
  return table;
}

class ConfigMgrTest : public kova::testing::TempDirTest {
 protected:
  // The runtime provider an event source runs its manager on, with the same options.
  ConfigMgrTest() : provider(GetProviderOptions(), "event-source"), source(timers) { provider.RunAsync(1); }
  ~ConfigMgrTest() override { provider.StopAndWait(true); }

  std::string Catalogue() const { return File("events.json"); }
  std::string Customizations() const { return File("event_customizations.json"); }

  // Three entries of feature 7: a (id 1), b (id 2) and c (id 3, threshold 75).
  void WriteCatalogue() {
    pt::ptree root;
    root.push_back({"a", CatalogueEntry(7, 1)});
    root.push_back({"b", CatalogueEntry(7, 2)});
    pt::ptree c = CatalogueEntry(7, 3);
    c.put("threshold", 75);
    root.push_back({"c", c});
    kova::testing::WriteJsonFile(Catalogue(), root);
  }

  // Writes the customisation file and gives it the modification time `mtime`.
  void WriteCustomizations(const pt::ptree& root, long mtime) {
    kova::testing::WriteJsonFile(Customizations(), root);
    kova::testing::SetModificationTime(Customizations(), mtime);
  }

  // One period of the check, run on the dispatcher's thread as the provider's timers run.
  void Tick() {
    std::promise<void> done;
    provider.dispatcher().Post([&] {
      timers.Advance(std::chrono::milliseconds(10000));
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  kova::AsioKovaProvider provider;
  kova::testing::ManualTimerFactory timers;
  kova::testing::RecordingEventSource source;
};

TEST_F(ConfigMgrTest, InitOutcomes) {
  kova::testing::ScopedLogLevel debug(library_log_level, log_level::kDebug);
  {
    ConfigMgr mgr(7, "src", source, 10000, Catalogue(), Customizations());
    try {
      mgr.Init();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "events.json is not mapped or does not exist");
    }
  }
  {
    // An invalid catalogue: false, its warning, and the customisation file is not read.
    kova::testing::WriteTextFile(Catalogue(), "{ \"a\": ");
    pt::ptree custom;
    custom.push_back({"a", CustomizationEntry(false, 60, 80, false, false)});
    WriteCustomizations(custom, 1000);
    kova::testing::LogCapture logs;
    ConfigMgr mgr(7, "src", source, 10000, Catalogue(), Customizations());
    EXPECT_FALSE(mgr.Init());
    EXPECT_EQ(logs.CountText("Error processing event config from file: " + Catalogue() + ". "), 1u);
    EXPECT_EQ(logs.CountText("Config key = "), 0u);
    EXPECT_TRUE(mgr.GetAllConfigs().empty());
  }
  {
    // An invalid customisation member: Init is still true, the members before it apply.
    WriteCatalogue();
    pt::ptree custom;
    custom.push_back({"a", CustomizationEntry(false, 60, 80, true, false)});
    pt::ptree bad = CustomizationEntry(true, 60, 10, false, false);
    bad.erase("sensitivity");
    custom.push_back({"b", bad});
    custom.push_back({"c", CustomizationEntry(true, 60, 10, false, false)});
    WriteCustomizations(custom, 1000);
    kova::testing::LogCapture logs;
    ConfigMgr mgr(7, "src", source, 10000, Catalogue(), Customizations());
    EXPECT_TRUE(mgr.Init());
    EXPECT_EQ(logs.CountText("Error processing event config from file: " + Customizations() + ". "), 1u);
    ConfigTable t = Table(mgr);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t["a"]->sensitivity, 80);
    EXPECT_EQ(t["a"]->sampling_interval, 60u);
    EXPECT_TRUE(t["a"]->suppress_alarm);
    EXPECT_FALSE(t["b"]->is_disabled);
    EXPECT_FALSE(t["c"]->is_disabled);
    ASSERT_TRUE(t["c"]->threshold);
    EXPECT_EQ(*t["c"]->threshold, 75);
    // Init makes no run-time updates, and the changed entry logged its update.
    EXPECT_TRUE(source.Updates().empty());
    EXPECT_EQ(logs.CountText("Updated config for eventTypeId: 1, config: "), 1u);
  }
}

TEST_F(ConfigMgrTest, RunTimeChangesReachTheSource) {
  kova::testing::ScopedLogLevel debug(library_log_level, log_level::kDebug);
  WriteCatalogue();
  pt::ptree same;  // the catalogue's own values for a and b
  same.push_back({"a", CustomizationEntry(false, 30, 60, false, false)});
  same.push_back({"b", CustomizationEntry(false, 30, 60, false, false)});
  WriteCustomizations(same, 1000);

  ConfigMgr mgr(7, "src", source, 10000, Catalogue(), Customizations());
  ASSERT_TRUE(mgr.Init());
  mgr.Start();
  auto schedules = timers.Schedules();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].kind, kova::testing::ManualTimerFactory::Kind::kRepeated);
  EXPECT_EQ(schedules[0].delay, std::chrono::milliseconds(10000));
  EXPECT_FALSE(schedules[0].aligned);

  kova::testing::LogCapture logs;
  // Unchanged modification time: the file is not read.
  Tick();
  EXPECT_EQ(logs.CountText("ConfigMonitor invoked for source_id: src, feature_id: 7"), 1u);
  EXPECT_EQ(logs.CountText("Config key = "), 0u);

  // Only the time changes: re-read, nothing updated, no "Updated config".
  kova::testing::SetModificationTime(Customizations(), 2000);
  Tick();
  EXPECT_EQ(logs.CountText("Config key = "), 2u);
  EXPECT_TRUE(source.Updates().empty());
  EXPECT_EQ(logs.CountText("Updated config"), 0u);

  // Only suppress_snmp_trap of a: one update with a new object; the old one is unchanged.
  const boost::shared_ptr<Config> old_a = Table(mgr)["a"];
  pt::ptree trap = same;
  trap.get_child("a").put("suppress_snmp_trap", true);
  WriteCustomizations(trap, 3000);
  Tick();
  auto updates = source.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0], old_a);
  EXPECT_EQ(updates[0]->config_key, "a");
  EXPECT_TRUE(updates[0]->suppress_snmp_trap);
  EXPECT_FALSE(old_a->suppress_snmp_trap);
  EXPECT_EQ(Table(mgr)["a"], updates[0]);
  EXPECT_EQ(logs.CountText("Updated config for eventTypeId: 1, config: "), 1u);

  // A second member without "sensitivity": the first applies, then the warning.
  pt::ptree broken = trap;
  broken.get_child("a").put("sensitivity", 70);
  broken.get_child("b").erase("sensitivity");
  broken.get_child("b").put("is_disabled", true);
  WriteCustomizations(broken, 4000);
  logs.Clear();
  Tick();
  updates = source.Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]->config_key, "a");
  EXPECT_EQ(updates[1]->sensitivity, 70);
  EXPECT_FALSE(Table(mgr)["b"]->is_disabled);
  EXPECT_EQ(logs.CountText("Error processing event config from file: " + Customizations() + ". "), 1u);

  // An unknown key changes nothing; c without "threshold" loses the catalogue's.
  pt::ptree unknown;
  unknown.push_back({"zzz", CustomizationEntry(true, 30, 60, false, false)});
  unknown.push_back({"c", CustomizationEntry(false, 30, 60, false, false)});
  WriteCustomizations(unknown, 5000);
  logs.Clear();
  Tick();
  EXPECT_EQ(logs.CountText("Unable to find config key"), 1u);
  updates = source.Updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2]->config_key, "c");
  EXPECT_FALSE(updates[2]->threshold);
  EXPECT_EQ(Table(mgr).size(), 3u);

  // Two changes within one second of modification time are seen once.
  pt::ptree first;
  first.push_back({"b", CustomizationEntry(false, 45, 60, false, false)});
  WriteCustomizations(first, 6000);
  Tick();
  pt::ptree second;
  second.push_back({"b", CustomizationEntry(false, 90, 60, false, false)});
  WriteCustomizations(second, 6000);
  Tick();
  updates = source.Updates();
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[3]->sampling_interval, 45u);
  EXPECT_EQ(Table(mgr)["b"]->sampling_interval, 45u);

  // A deleted file leaves the values in force.
  boost::filesystem::remove(Customizations());
  Tick();
  EXPECT_EQ(source.Updates().size(), 4u);
  EXPECT_EQ(Table(mgr)["b"]->sampling_interval, 45u);
  EXPECT_EQ(Table(mgr)["a"]->sensitivity, 70);

  // Stop ends the ticks.
  mgr.Stop();
  EXPECT_EQ(timers.Cancels().size(), 1u);
  EXPECT_EQ(timers.ArmedCount(), 0u);
  logs.Clear();
  Tick();
  EXPECT_EQ(logs.CountText("ConfigMonitor invoked"), 0u);
}

TEST_F(ConfigMgrTest, ZeroSamplingIntervalKeepsTheDefinitions) {
  WriteCatalogue();
  pt::ptree custom;
  pt::ptree zero = CustomizationEntry(false, 0, 90, false, false);
  zero.put("threshold_floating_point", "1e300");
  custom.push_back({"a", zero});
  pt::ptree nan = CustomizationEntry(false, 15, 60, false, false);
  nan.put("threshold_floating_point", " nan ");
  nan.put("threshold", "12x");
  custom.push_back({"b", nan});
  WriteCustomizations(custom, 1000);
  kova::testing::LogCapture logs;
  ConfigMgr mgr(7, "src", source, 10000, Catalogue(), Customizations());
  ASSERT_TRUE(mgr.Init());
  ConfigTable t = Table(mgr);
  EXPECT_EQ(t["a"]->sampling_interval, 30u);
  EXPECT_EQ(t["a"]->sensitivity, 90);
  ASSERT_TRUE(t["a"]->threshold_floating_point);
  EXPECT_EQ(*t["a"]->threshold_floating_point, 1e300);
  EXPECT_EQ(logs.CountText("Ignoring sampling_interval 0 for config key a"), 1u);
  EXPECT_EQ(t["b"]->sampling_interval, 15u);
  EXPECT_FALSE(t["b"]->threshold_floating_point) << "not a number: no threshold";
  EXPECT_FALSE(t["b"]->threshold);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova

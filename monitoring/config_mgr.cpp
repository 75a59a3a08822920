/*
 * Keeps a table of event definitions keyed by config key and merges two JSON files into it. Init
 * loads the catalogue first and the customisations second, without notifying the event source;
 * after Start, a repeating timer merges the customisation file again when its modification time
 * differs, and then each changed definition goes to the source. Both paths run through
 * ReadAndProcessConfig and ProcessConfig, which replace table entries by new objects and do not
 * edit the old ones.
 */
#include "monitoring/config_mgr.h"

#include <chrono>
#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "monitoring/log.h"

namespace kova {
namespace monitoring {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

ConfigMgr::ConfigMgr(uint16_t featureId, const std::string& sourceId, EventSourceInterface& eventSource,
                     uint32_t monitorIntervalMs, const std::string& eventsFile,
                     const std::string& customizationsFile)
    : featureId(featureId),
      sourceId(sourceId),
      eventSource(eventSource),
      monitorIntervalMs(monitorIntervalMs),
      eventsFile(eventsFile),
      customizationsFile(customizationsFile) {
  KOVA_MON_LOG(log_level::kInfo)
      .put("Creating ConfigMgr for source_id: %s, feature_id: %u", sourceId.c_str(), unsigned{featureId});
  try {
    // The time is taken before Init reads the file, so an edit in between shows up as a difference
    // on the first tick. A missing file leaves 0, and one created later is then noticed.
    if (fs::exists(customizationsFile)) customizationsMtime = fs::last_write_time(customizationsFile);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kDebug).put("Custom events config file check exception: %s", e.what());
    customizationsMtime = 0;
  }
}

ConfigMgr::~ConfigMgr() {
  KOVA_MON_LOG(log_level::kInfo)
      .put("Destroying ConfigMgr for source_id: %s, feature_id: %u", sourceId.c_str(), unsigned{featureId});
}

bool ConfigMgr::Init() {
  KOVA_MON_LOG(log_level::kDebug)
      .put("ConfigMgr Init for source_id: %s, feature_id: %u", sourceId.c_str(), unsigned{featureId});
  if (!fs::exists(eventsFile)) throw std::runtime_error("events.json is not mapped or does not exist");
  // The catalogue must come first, since a customisation only applies to a key already in the
  // table.
  bool loaded = ReadAndProcessConfig(eventsFile, false, false);
  boost::system::error_code ec;
  // With the error code, a failed check counts as no file instead of throwing. The result of the
  // customisation merge is ignored: a bad customisation file does not make Init fail.
  if (loaded && fs::exists(customizationsFile, ec)) ReadAndProcessConfig(customizationsFile, false, true);
  return loaded;
}

void ConfigMgr::Start() {
  // The callback holds a plain this pointer, which does not keep the manager alive, so the manager
  // must outlive the timer's ticks.
  monitorTimer = eventSource.timers().ScheduleRepeated(
      std::chrono::milliseconds(monitorIntervalMs), boost::bind(&ConfigMgr::ConfigMonitor, this),
      kova::TimerOptions::Default);
  monitorStarted = true;
  KOVA_MON_LOG(log_level::kInfo)
      .put("Config monitoring started for source_id: %s, feature_id: %u", sourceId.c_str(), unsigned{featureId});
}

void ConfigMgr::Stop() {
  // Without a prior Start there is no timer, and the call does nothing.
  if (monitorStarted && monitorTimer) monitorTimer->Cancel();
}

// The pointers are shared with the table. A later update replaces the table's pointer, so a
// caller's list keeps the earlier definitions.
std::vector<boost::shared_ptr<Config>> ConfigMgr::GetAllConfigs() const {
  std::vector<boost::shared_ptr<Config>> all;
  all.reserve(configs.size());
  for (const auto& entry : configs) all.push_back(entry.second);
  return all;
}

void ConfigMgr::LogAllConfigs() const {
  // Leaves before any definition is turned into JSON, which would be wasted work at higher log
  // levels.
  if (!LogEnabled(library_log_level, log_level::kDebug)) return;
  for (const auto& entry : configs) {
    KOVA_MON_LOG(log_level::kDebug)
        .put("Key = %s, Value =%s", entry.first.c_str(), entry.second->ToJsonString().c_str());
  }
}

bool ConfigMgr::ReadAndProcessConfig(const std::string& path, bool isUpdate, bool isCustomization) {
  try {
    pt::ptree tree;
    // The whole file is parsed before the merge begins, so a syntax error leaves the table
    // untouched.
    pt::read_json(path, tree);
    ProcessConfig(tree, isUpdate, isCustomization);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Error processing event config from file: %s. %s", path.c_str(), e.what());
    return false;
  }
  LogAllConfigs();
  return true;
}

boost::shared_ptr<Config> ConfigMgr::Customize(const std::string& key, const Config& current,
                                               const pt::ptree& entry) const {
  // Works on a copy: if a Read function below throws, the copy is dropped and the table still
  // holds the current definition.
  boost::shared_ptr<Config> changed(new Config(current));
  changed->is_disabled = ReadBool(entry, "is_disabled");
  uint32_t interval = ReadU32(entry, "sampling_interval");
  if (interval == 0) {
    // A zero period would make the sampling timer spin the provider's only thread.
    KOVA_MON_LOG(log_level::kWarning).put("Ignoring sampling_interval 0 for config key %s", key.c_str());
  } else {
    changed->sampling_interval = interval;
  }
  changed->sensitivity = ReadU8(entry, "sensitivity");
  changed->suppress_alarm = ReadBool(entry, "suppress_alarm");
  changed->suppress_snmp_trap = ReadBool(entry, "suppress_snmp_trap");
  // The thresholds are replaced, not merged: an entry without a threshold turns a current 90 into
  // unset, which compare counts as a change.
  changed->threshold = ReadOptionalI32(entry, "threshold");
  changed->threshold_floating_point = ReadOptionalDouble(entry, "threshold_floating_point");
  return changed;
}

void ConfigMgr::ProcessConfig(const pt::ptree& tree, bool isUpdate, bool isCustomization) {
  for (const auto& member : tree) {
    const std::string& key = member.first;
    boost::shared_ptr<Config> fresh;
    if (isCustomization) {
      KOVA_MON_LOG(log_level::kDebug).put("Config key = %s", key.c_str());
      auto found = configs.find(key);
      if (found == configs.end()) {
        KOVA_MON_LOG(log_level::kDebug).put("Unable to find config key");
        LogAllConfigs();
        continue;
      }
      fresh = Customize(key, *found->second, member.second);
    } else {
      // Entries of other features are skipped before their remaining fields are converted, so
      // errors in those fields do not matter here. A missing feature_id still throws and ends the
      // merge.
      if (ReadU16(member.second, "feature_id") != featureId) continue;
      fresh = ConfigFromCatalogue(key, member.second, featureId, sourceId);
    }

    auto existing = configs.find(fresh->config_key);
    if (existing != configs.end()) {
      // Also applies to a key repeated in the catalogue: a later entry that differs only in its
      // texts is dropped and the first one stays.
      if (*existing->second == *fresh) continue;
      KOVA_MON_LOG(log_level::kInfo)
          .put("Updated config for eventTypeId: %u, config: %s", unsigned{fresh->event_type_id},
               fresh->ToJsonString().c_str());
      // The source is told before the table changes. If this call throws, the table keeps the old
      // definition, and a later merge of the same values sees the difference again.
      if (isUpdate) eventSource.UpdateConfig(fresh);
      existing->second = fresh;
    } else {
      // Only catalogue entries get here, because a customisation with an unknown key was skipped
      // above.
      configs.emplace(fresh->config_key, fresh);
    }
  }
}

void ConfigMgr::ConfigMonitor() {
  KOVA_MON_LOG(log_level::kDebug)
      .put("ConfigMonitor invoked for source_id: %s, feature_id: %u", sourceId.c_str(), unsigned{featureId});
  try {
    // When the file has disappeared, the values applied so far and the stored time stay as they
    // are.
    if (!fs::exists(customizationsFile)) return;
    std::time_t mtime = fs::last_write_time(customizationsFile);
    // Tests for a different time, not a later one, so restoring an older file also triggers a
    // reload.
    if (mtime != customizationsMtime) {
      // Stored before the read, so a malformed file is reported once and not on each tick until it
      // is changed again.
      customizationsMtime = mtime;
      ReadAndProcessConfig(customizationsFile, true, true);
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error while checking event config changes = %s", e.what());
  }
}

}  // namespace monitoring
}  // namespace kova

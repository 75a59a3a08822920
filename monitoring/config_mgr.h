// ConfigMgr owns the event definitions of one event source: it loads the event catalogue (the
// entries of its feature), applies the customisation file, and after Start re-applies that file
// whenever its modification time changes, pushing each changed definition to the source.
// Threads: Init and GetAllConfigs on the host thread before Start; from Start on only the timer
// thread (ConfigMonitor) touches the table. Failure: Init throws std::runtime_error when the
// catalogue is missing and returns false when it is invalid; the rest logs and goes on.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_source_interface.h"

namespace kova {
namespace monitoring {

class ConfigMgr {
 public:
  // Takes the customisation file's modification time now (0 when it does not exist).
  ConfigMgr(uint16_t featureId, const std::string& sourceId, EventSourceInterface& eventSource,
            uint32_t monitorIntervalMs, const std::string& eventsFile, const std::string& customizationsFile);
  ~ConfigMgr();
  ConfigMgr(const ConfigMgr&) = delete;
  ConfigMgr& operator=(const ConfigMgr&) = delete;

  // Loads the catalogue, then (when that succeeded) the customisation file. True when the
  // catalogue was processed without error.
  bool Init();
  // Starts the repeating customisation check on the source's timers; Stop cancels it.
  void Start();
  void Stop();

  // Every definition, in the table's (hash) order.
  std::vector<boost::shared_ptr<Config>> GetAllConfigs() const;
  void LogAllConfigs() const;

  // Reads one file and merges it; false (with a warning) when it cannot be read or merged,
  // keeping what the members before the failure put into the table.
  bool ReadAndProcessConfig(const std::string& path, bool isUpdate, bool isCustomization);
  // Merges a parsed file; throws boost::property_tree::ptree_error on a bad member.
  void ProcessConfig(const boost::property_tree::ptree& tree, bool isUpdate, bool isCustomization);
  // The timer's tick: re-reads the customisation file when its modification time changed.
  void ConfigMonitor();

 private:
  boost::shared_ptr<Config> Customize(const std::string& key, const Config& current,
                                      const boost::property_tree::ptree& entry) const;

  uint16_t featureId;
  std::string sourceId;
  EventSourceInterface& eventSource;
  uint32_t monitorIntervalMs;
  bool monitorStarted = false;
  std::string eventsFile;
  std::string customizationsFile;
  boost::shared_ptr<kova::Timer> monitorTimer;
  std::time_t customizationsMtime = 0;
  boost::unordered_map<std::string, boost::shared_ptr<Config>> configs;
};

}  // namespace monitoring
}  // namespace kova

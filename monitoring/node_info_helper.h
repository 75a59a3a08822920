// NodeInfoHelper: what kind of node the plug-in runs on (from the node description file) and
// which uuid the node has (a manager's serial number file, else what the provider link stored).
// Errors: nothing is thrown; unreadable files read as empty and are logged.
// Threads: IsManagedNode keeps no state; GetNodeUuid, SetNodeUuid and GetNodeUuidFromHostCfg
// take the mutex, so the worker, the dispatcher and host threads may call them at once.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace kova {
namespace monitoring {

class NodeInfoHelper {
 public:
  NodeInfoHelper(std::string hostCfgPath, std::string nodeDescriptionPath);

  // (node type determined, node managed): every type but "kova-drosk" is managed. Reads the
  // file on every call.
  std::pair<bool, bool> IsManagedNode();
  // (node type determined, node is a manager); the last node-type line decides; cached once
  // a node-type line has been seen.
  std::pair<bool, bool> IsMpNode();
  // A manager's uuid from its serial number file, another node's from SetNodeUuid; empty
  // while undetermined.
  std::string GetNodeUuid();
  void SetNodeUuid(const std::string& uuid);
  // The uuid of a manager appliance: the first line of the serial number file after its
  // first '=', empty without one.
  std::string GetApplNodeUuid();
  // The "config.uuid" text of the host configuration file, parsed again when its mtime changes.
  std::string GetNodeUuidFromHostCfg();

 private:
  std::string GetNodeUuidFromLib();  // mutex held
  std::pair<bool, bool> IsMpNodeLocked();

  std::time_t hostCfgMtime = 0;
  bool nodeTypeChecked = false;
  bool isManagerNode = false;
  std::string nodeUuid;
  std::mutex mutex;
  std::string hostCfgPath;
  std::string nodeDescriptionPath;
};

}  // namespace monitoring
}  // namespace kova

/*
 * Works out the node's kind by searching the node description file for "node-type" lines, then
 * picks the uuid from the place that fits that kind. A manager's uuid is read from the serial
 * number file on request; another node's is the text in nodeUuid, which SetNodeUuid and the host
 * configuration reader both write, so the later write wins. The mutex guards that text, the cached
 * kind and the remembered modification time.
 */
#include "monitoring/node_info_helper.h"

#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "monitoring/detail/path_root.h"
#include "monitoring/log.h"

namespace kova {
namespace monitoring {
namespace fs = boost::filesystem;

namespace {
const char kSerialNumberFile[] = "/common/configs/serial_number";
}  // namespace

NodeInfoHelper::NodeInfoHelper(std::string hostCfgPath, std::string nodeDescriptionPath)
    : hostCfgPath(std::move(hostCfgPath)), nodeDescriptionPath(std::move(nodeDescriptionPath)) {
  KOVA_MON_LOG(log_level::kInfo).put("NodeInfoHelper created");
}

// The first node-type line ends the search: "node-type kova-drosk" gives (true, false), "node-type
// kova-edge" gives (true, true). With (false, false) the second value says nothing about the node.
std::pair<bool, bool> NodeInfoHelper::IsManagedNode() {
  try {
    if (!fs::exists(nodeDescriptionPath)) {
      KOVA_MON_LOG(log_level::kInfo).put("%s doesn't exist", nodeDescriptionPath.c_str());
      return {false, false};
    }
    std::ifstream in(nodeDescriptionPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("node-type") == std::string::npos) continue;
      if (line.find("kova-drosk") != std::string::npos) {
        KOVA_MON_LOG(log_level::kInfo).put("Running on drosk");
        return {true, false};
      }
      KOVA_MON_LOG(log_level::kInfo).put("Running on managed node");
      return {true, true};
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error checking node type in %s. %s", nodeDescriptionPath.c_str(), e.what());
  }
  KOVA_MON_LOG(log_level::kInfo).put("Node-type check completed!");
  return {false, false};
}

std::pair<bool, bool> NodeInfoHelper::IsMpNode() {
  std::lock_guard<std::mutex> lock(mutex);
  return IsMpNodeLocked();
}

// The caller holds the mutex. It is not recursive, so GetNodeUuid has to come here and not through
// IsMpNode, which would lock it again.
std::pair<bool, bool> NodeInfoHelper::IsMpNodeLocked() {
  if (nodeTypeChecked) return {true, isManagerNode};
  try {
    std::ifstream in(nodeDescriptionPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("node-type") == std::string::npos) continue;
      // The loop goes on after a match, so a later line can overwrite isManagerNode. Until some
      // line sets this flag, each call opens the file again.
      nodeTypeChecked = true;
      if (line.find("kova-manager") != std::string::npos || line.find("global-manager") != std::string::npos) {
        KOVA_MON_LOG(log_level::kInfo).put("Running on manager node");
        isManagerNode = true;
      } else {
        KOVA_MON_LOG(log_level::kInfo).put("Running on non-manager node");
        isManagerNode = false;
      }
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error checking node type in %s. %s", nodeDescriptionPath.c_str(), e.what());
  }
  return {nodeTypeChecked, isManagerNode};
}

std::string NodeInfoHelper::GetNodeUuid() {
  std::lock_guard<std::mutex> lock(mutex);
  std::pair<bool, bool> mp = IsMpNodeLocked();
  if (!mp.first) return std::string();
  if (mp.second) return GetApplNodeUuid();
  return GetNodeUuidFromLib();
}

void NodeInfoHelper::SetNodeUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  nodeUuid = uuid;
}

std::string NodeInfoHelper::GetNodeUuidFromLib() { return nodeUuid; }

// Takes no lock, because GetNodeUuid calls it with the mutex held. A line "serial=ab=cd" gives
// "ab=cd", and "serial=" gives an empty text, as substr accepts the end position.
std::string NodeInfoHelper::GetApplNodeUuid() {
  const std::string path = detail::RootedPath(kSerialNumberFile);
  try {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::string();
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::string();
    return line.substr(eq + 1);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kInfo).put("Could not read node uuid from %s. %s", kSerialNumberFile, e.what());
    return std::string();
  }
}

std::string NodeInfoHelper::GetNodeUuidFromHostCfg() {
  std::lock_guard<std::mutex> lock(mutex);
  try {
    if (!fs::exists(hostCfgPath)) return std::string();
    std::time_t mtime = fs::last_write_time(hostCfgPath);
    if (mtime != hostCfgMtime) {
      // Stored before the parse, so a malformed file is tried once per modification time while
      // nodeUuid keeps its earlier text.
      hostCfgMtime = mtime;
      boost::property_tree::ptree tree;
      boost::property_tree::read_xml(hostCfgPath, tree, boost::property_tree::xml_parser::trim_whitespace);
      nodeUuid = tree.get<std::string>("config.uuid", "");
      if (nodeUuid.empty()) {
        KOVA_MON_LOG(log_level::kWarning).put("Empty node id in host config file: %s", hostCfgPath.c_str());
      }
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kInfo).put("Error reading node uuid from %s. %s.", hostCfgPath.c_str(), e.what());
  }
  return nodeUuid;
}

}  // namespace monitoring
}  // namespace kova

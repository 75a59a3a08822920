/*
 * Finds the management addresses of the SmartNIC and its host and keeps them in one process-wide
 * record that the static getters read. Init runs a hypervisor command through ExecuteCommand, has
 * the JSON answer read and retries within fixed bounds; its outcome, good or bad, is remembered.
 * Two other routines fill the same address lists from a file or from the DPU list, but leave
 * persona, count and init flags alone. Getters hand out the first entry or an empty text, so one
 * of the fillers has to run before them.
 */
#include "snutil/sn_util.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <vector>

#include "common/uuid.h"
#include "snutil/detail/log.h"
#include "snutil/detail/tool_output.h"

// ExecuteCommand splits this at each blank into seven words, the most it accepts. One more word,
// or a doubled blank, would make it refuse the command.
std::string bareMetalCmd =
    "/bin/quorcli --plugin-dir /usr/lib/ostrim/brellcli/int --formatter=json hardwareinternal baremetal get";
std::string dpuListCmd =
    "/bin/quorcli --plugin-dir /usr/lib/ostrim/brellcli/int --formatter=json hardwareinternal dpu list";
std::string tmpCfgFile = "/etc/ostrim/kova/tmp-sn-cfg.xml";
// In seconds. 0 or less turns the pause between attempts off.
int64_t RETRY_IP_FETCH_DELAY = 5;
int32_t RETRY_IP_FETCH_LOG_THROTTLE_COUNT = 5;
int32_t RETRY_CMD_EXEC_HOST_NUM_MAX = 5;
// On the SmartNIC side, 75 incomplete answers in a row mean 74 pauses of 5 seconds, about 370
// seconds plus the run time of the commands, before Init gives up.
int32_t RETRY_IP_FETCH_HOST_NUM_MAX = 75;

std::atomic<int> SNUtil::library_log_level{4};

namespace {

using kova::log_level::kInfo;
using kova::log_level::kWarning;

constexpr char kHostUUID[] = "aaaaaaaa-0000-0000-0000-0000a9fe0001";

// The process's record: zero at load, emptied at exit.
struct SNUtilData {
  uint32_t persona = PERSONA_UNKNOWN;
  uint32_t num_smartnics = 0;
  std::vector<std::string> host_ips;
  std::vector<std::string> sn_ips;
  bool init_done = false;
  bool init_failed = false;  // a discovery gave up: later Inits do not repeat it

  ~SNUtilData() {
    host_ips.clear();
    sn_ips.clear();
  }
};

SNUtilData data;

// Sleeps RETRY_IP_FETCH_DELAY seconds when it is above 0; a signal does not shorten the sleep.
void RetryDelay() {
  if (RETRY_IP_FETCH_DELAY <= 0) return;
  timespec left{static_cast<time_t>(RETRY_IP_FETCH_DELAY), 0};
  // nanosleep writes the time still left back into `left`, so the next round sleeps only the
  // remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The pointer leads into the list's first string and is valid only until the list changes, so
// callers log it or copy it at once.
const char* FirstOrEmpty(const std::vector<std::string>& list) {
  return list.empty() ? "" : list.front().c_str();
}

}  // namespace

// Both outcomes are final for the process. After a success, later calls return true without
// running a command; after a failure they return false at once, so callers do not sit through the
// retries again.
bool SNUtil::Init() {
  if (data.init_done) {
    KOVA_SNUTIL_LOG(kWarning).put("SNUtil already initialized");
    return true;
  }
  if (data.init_failed) {
    KOVA_SNUTIL_LOG(kWarning).put("SNUtil::Init: discovery already failed");
    return false;
  }
  if (!InitMgmtIPsOnSN()) {
    // No SmartNIC answer within the bound: callers on any node then read empty texts.
    data.persona = PERSONA_OTHER;
    data.num_smartnics = 0;
    data.host_ips.clear();
    data.sn_ips.clear();
    data.init_done = false;
    data.init_failed = true;
    return false;
  }
  data.persona = ParseNodePersonaFromStr("PERSONA_BRELL_SN");
  data.init_done = true;
  data.num_smartnics = 1;
  return true;
}

bool SNUtil::IsInitDone() { return data.init_done; }

NodePersona SNUtil::GetNodePersona() { return static_cast<NodePersona>(data.persona); }

uint32_t SNUtil::GetNumSmartNICs() { return data.num_smartnics; }

std::string SNUtil::GetSNMgmtIPOnSN() { return FirstOrEmpty(data.sn_ips); }

std::string SNUtil::GetSNHostMgmtIPOnSN() { return FirstOrEmpty(data.host_ips); }

std::string SNUtil::GetSNHostUUID() { return kHostUUID; }

// Equal addresses give equal UUIDs: an address with the integer value 0x01020304 gives the last
// four bytes 01 02 03 04. An empty text gives an empty result, as does an exception while the UUID
// is built.
std::string SNUtil::GetSNUUIDFromIP(std::string ip) {
  if (ip.empty()) return "";
  const uint32_t address = IPAddressToInteger(std::move(ip));
  // Bytes 0-3 are 0xbb, 4-11 zero, 12-15 the address in network byte order.
  const uint64_t halves[2] = {0xbbbbbbbb00000000ULL, address};
  try {
    kova::UUID uuid;
    uuid.from_integers(halves);
    return uuid.string();
  } catch (const std::exception&) {
    return "";
  }
}

std::string SNUtil::GetSNUUIDOnSN() { return GetSNUUIDFromIP(GetSNMgmtIPOnSN()); }

// The result is in host byte order. Only the full dotted form is read; a host name or a shortened
// form gives 0, the same as an empty text.
uint32_t SNUtil::IPAddressToInteger(std::string text) {
  if (text.empty()) return 0;
  in_addr address{};
  address.s_addr = 0;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) address.s_addr = 0;
  return ntohl(address.s_addr);
}

NodePersona SNUtil::ParseNodePersonaFromStr(std::string text) {
  if (text == "PERSONA_BRELL_SN_HOST") return PERSONA_SN_HOST;
  if (text == "PERSONA_BRELL_SN") return PERSONA_SN;
  return PERSONA_OTHER;
}

// Failed runs and incomplete answers have separate bounds, and neither counter is reset by the
// other kind. A run that fails or cannot be parsed adds nothing to the lists.
bool SNUtil::InitMgmtIPsOnSN() {
  int retries = 0;          // incomplete answers so far
  int failed_commands = 0;  // failed runs and unreadable answers so far
  // The setting counts retries, so the first run comes on top: 5 retries allow 6 failed runs.
  const int max_failed = RETRY_CMD_EXEC_HOST_NUM_MAX + 1;
  const int max_incomplete = RETRY_IP_FETCH_HOST_NUM_MAX;
  // A throttle of 0 or less would divide by zero below: warn on every attempt then.
  const int throttle = RETRY_IP_FETCH_LOG_THROTTLE_COUNT > 0 ? RETRY_IP_FETCH_LOG_THROTTLE_COUNT : 1;
  std::string output;
  for (;;) {
    // ExecuteCommand appends, so without this a second answer would be joined to the first and no
    // longer parse.
    output.clear();
    bool failed = false;
    if (ExecuteCommand(bareMetalCmd, output) != 0) {
      KOVA_SNUTIL_LOG(kWarning).put("Fetching IP from quorcli failed");
      failed = true;
    } else {
      std::string error;
      if (!kova::snutil::ReadSmartNicAnswer(output, data.sn_ips, data.host_ips, error)) {
        KOVA_SNUTIL_LOG(kWarning).put("SNUtil: cannot parse %s output: %s", bareMetalCmd.c_str(), error.c_str());
        failed = true;
      }
    }
    if (failed) {
      ++failed_commands;
    } else if (!data.host_ips.empty() && !data.sn_ips.empty()) {
      KOVA_SNUTIL_LOG(kInfo).put("Found Host IP %s and SN IP: %s after %d retries", data.host_ips.front().c_str(),
                                 data.sn_ips.front().c_str(), retries);
      return true;
    } else {
      // With a throttle of 5 the warning comes at 0, 5, 10 and so on.
      if (retries % throttle == 0) {
        KOVA_SNUTIL_LOG(kWarning)
            .put("Host IP and/or SN IP not found after %d retries,Host IP: %s, SN IP: %s", retries,
                 FirstOrEmpty(data.host_ips), FirstOrEmpty(data.sn_ips));
      }
      // A half answer is dropped, so a host address from one run is not paired with a SmartNIC
      // address from another.
      data.host_ips.clear();
      data.sn_ips.clear();
      ++retries;
    }
    // The bounds are checked before the pause, so giving up does not cost one last sleep.
    if (failed_commands >= max_failed || retries >= max_incomplete) {
      KOVA_SNUTIL_LOG(kWarning)
          .put("SNUtil::Init: giving up after %d failed commands and %d incomplete answers", failed_commands,
               retries);
      return false;
    }
    RetryDelay();
  }
}

bool SNUtil::InitMgmtIPsOnSNFromFile() {
  struct stat info;
  if (stat(tmpCfgFile.c_str(), &info) != 0) {
    data.sn_ips.emplace_back();
    return false;
  }
  std::ifstream in(tmpCfgFile);
  kova::snutil::SnConfig config;
  std::string error;
  if (!in || !kova::snutil::ReadSnConfig(in, config, error)) {
    // The text is still empty when the stream did not open, because the reader was then not
    // called.
    if (error.empty()) error = "cannot open the file";
    KOVA_SNUTIL_LOG(kWarning).put("SNUtil: cannot parse %s output: %s", tmpCfgFile.c_str(), error.c_str());
    return false;
  }
  // Entries are added behind those already there, and the getters go on reading the first one.
  data.sn_ips.push_back(config.sn_ip);
  data.host_ips.push_back(config.host_ip);
  return true;
}

// Returns the number of managed DPUs taken over, or 0 when the command or its output still fails
// after the retries. That last case leaves the lists as they were.
int SNUtil::InitMgmtIPsOnHost() {
  int failed_commands = 0;
  int not_managed = 0;
  int found = 0;
  std::string output;
  for (;;) {
    output.clear();
    found = 0;
    const int r = ExecuteCommand(dpuListCmd, output);
    std::vector<kova::snutil::DpuRecord> dpus;
    bool failed = r != 0;
    if (failed) {
      KOVA_SNUTIL_LOG(kWarning).put("Failed to run DPU List Cmd: %d", r);
    } else {
      std::string error;
      if (!kova::snutil::ReadDpuList(output, dpus, error)) {
        KOVA_SNUTIL_LOG(kWarning).put("SNUtil: cannot parse %s output: %s", dpuListCmd.c_str(), error.c_str());
        failed = true;
      }
    }
    if (failed) {
      if (failed_commands < RETRY_CMD_EXEC_HOST_NUM_MAX) {
        RetryDelay();
        ++failed_commands;
        continue;
      }
      KOVA_SNUTIL_LOG(kWarning).put("On a Non smartnic host");
      return 0;
    }
    // Each readable answer rebuilds both lists from the start, so a rerun does not enter a DPU
    // twice.
    data.host_ips.clear();
    data.sn_ips.clear();
    bool rerun = false;
    for (const auto& dpu : dpus) {
      if (dpu.managed) {
        // Both lists grow together, so the same index in each belongs to the same DPU.
        data.host_ips.push_back(dpu.local);
        data.sn_ips.push_back(dpu.transport);
        ++found;
        continue;
      }
      KOVA_SNUTIL_LOG(kWarning).put("DPU not in managed state after %d tries", not_managed + 1);
      // The first unmanaged DPU ends the walk. While retries remain, the whole list is fetched
      // again; after 75 of them the DPUs before it are kept. For managed, unmanaged, managed the
      // result is then 1, and the third is not looked at.
      if (not_managed < RETRY_IP_FETCH_HOST_NUM_MAX) {
        RetryDelay();
        ++not_managed;
        rerun = true;
      }
      break;
    }
    if (rerun) continue;
    KOVA_SNUTIL_LOG(kInfo).put("Num DPUs found %d", found);
    return found;
  }
}

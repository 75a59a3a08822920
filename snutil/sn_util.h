// The SmartNIC node utility: once per process it learns the management IPv4 addresses of a
// SmartNIC and of the host that carries it from the hypervisor's command-line tool, fixes the
// node persona and derives identifier texts for both ends. The monitoring plug-in and the profile
// manager call Init and then the getters; the command runner is public for other node tools.
//
// Errors: nothing is thrown. Init and the discoveries return false (or 0) and leave empty texts
// behind, the command runners return -1; every failure is logged (component "kova-sn-util").
// Threads: Init and the other operations that fill the record run on one thread, before other
// threads read the getters; ExecuteCommand and ExecCmd are reentrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What this node is, as far as SmartNICs go.
enum NodePersona : uint32_t {
  PERSONA_UNKNOWN = 0,  // not initialised
  PERSONA_SN_HOST = 1,  // the host of a SmartNIC
  PERSONA_SN = 2,       // a SmartNIC
  PERSONA_OTHER = 3,    // any other node
};

// The tool's command lines (seven words each, the most ExecuteCommand accepts), the optional
// configuration file and the discovery's retry settings. Mutable, set before Init.
extern std::string bareMetalCmd;      // SmartNIC-side answer with both addresses
extern std::string dpuListCmd;        // host-side list of DPUs
extern std::string tmpCfgFile;        // XML file read by InitMgmtIPsOnSNFromFile
extern int64_t RETRY_IP_FETCH_DELAY;  // seconds slept between attempts (default 5; 0 for none)
extern int32_t RETRY_IP_FETCH_LOG_THROTTLE_COUNT;  // warn every this many incomplete answers (5)
extern int32_t RETRY_CMD_EXEC_HOST_NUM_MAX;        // retries of a failing command (5)
extern int32_t RETRY_IP_FETCH_HOST_NUM_MAX;        // incomplete answers / unmanaged DPU passes (75)

class SNUtil {
 public:
  SNUtil() = delete;

  // Threshold of this library's messages (and kova::Logger::logLevel); 4 (info) at start.
  static std::atomic<int> library_log_level;

  // Discovers both addresses through bareMetalCmd and makes this node PERSONA_SN with one
  // SmartNIC; true then (and on every later call, which only warns). Gives up after
  // RETRY_CMD_EXEC_HOST_NUM_MAX + 1 failed commands or RETRY_IP_FETCH_HOST_NUM_MAX incomplete
  // answers: false, persona PERSONA_OTHER, count 0, no addresses; the outcome holds for the
  // process, so a later call returns false at once.
  static bool Init();
  static bool IsInitDone();
  static NodePersona GetNodePersona();  // PERSONA_UNKNOWN before Init
  static uint32_t GetNumSmartNICs();    // 0 before Init, 1 after

  // The first discovered address of each end; empty texts when there is none.
  static std::string GetSNMgmtIPOnSN();
  static std::string GetSNHostMgmtIPOnSN();
  // "aaaaaaaa-0000-0000-0000-0000a9fe0001", always.
  static std::string GetSNHostUUID();
  // "bbbbbbbb-0000-0000-0000-0000" and the address's eight hex digits (00000000 for a text that
  // is no IPv4 address); an empty text for an empty one.
  static std::string GetSNUUIDFromIP(std::string ip);
  static std::string GetSNUUIDOnSN();  // GetSNUUIDFromIP(GetSNMgmtIPOnSN())
  // A dotted IPv4 address as a number in host byte order; 0 for an empty or unparsable text.
  static uint32_t IPAddressToInteger(std::string text);
  // "PERSONA_BRELL_SN_HOST" -> PERSONA_SN_HOST, "PERSONA_BRELL_SN" -> PERSONA_SN, else
  // PERSONA_OTHER (exact, case-sensitive).
  static NodePersona ParseNodePersonaFromStr(std::string text);

  // SmartNIC-side discovery (bounded as Init says); true once both addresses are known.
  static bool InitMgmtIPsOnSN();
  // Appends config.sn_ip and config.host_ip of tmpCfgFile to the lists (empty texts where
  // absent); false, with one empty SmartNIC address appended, when the file does not exist, and
  // false without change when it is not valid XML.
  static bool InitMgmtIPsOnSNFromFile();
  // Host-side discovery through dpuListCmd: the number of managed DPUs stored in the lists
  // (their local addresses as host addresses, their transport addresses as SmartNIC ones).
  static int InitMgmtIPsOnHost();

  // Splits `command` at every single blank (at most 7 words), runs it with ExecCmd and appends
  // its standard output to `output`. 0 when the command wrote nothing to its standard error (its
  // exit status is not looked at) or only code-coverage noise; -1 otherwise.
  static int ExecuteCommand(std::string command, std::string& output);
  // Runs argv[0] with `argv` (NULL-terminated) and the one environment entry
  // "LD_LIBRARY_PATH=/lib64/:/usr/lib64/:/lib/", its standard input a pipe nobody writes to;
  // appends both outputs (each chunk up to its first NUL byte) until both end, and reaps it.
  // Returns the number of bytes read from its standard output, or -1 (no program in argv, no
  // start, a read or poll error, or 60 s without output, after which the child is killed).
  static int ExecCmd(char* const argv[], std::string& out, std::string& err);
};

/*
 * Turns a transition into a trap file in the SNMP spool directory and signals the control socket.
 * Construction loads what later reports only read: the node type id and the map from context keys
 * to OIDs. Report then filters by the event's config and checks the spool, ReportImpl builds the
 * lines and the file name, WriteToTrpFile publishes the file under a name not yet taken, and only
 * after that does TriggerSnmpTrap send its byte.
 */
#include "monitoring/snmp_reporter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/string_format.h"
#include "monitoring/detail/node_utility_once.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/event_source_interface.h"
#include "monitoring/log.h"
#include "monitoring/node_info_helper.h"
#include "snutil/sn_util.h"

namespace kova {
namespace monitoring {
namespace pt = boost::property_tree;

namespace {
const char kSpoolDir[] = "/var/spool/snmp/";
const char kControlSocket[] = "/var/run/snmp.ctl";
const char kVarbindsFile[] = "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json";
const char kNodeDescription[] = "/etc/kova_issue";
const char kOidBase[] = ".1.3.6.1.4.1.4417.120.1.1.";
const double kSpoolWarningSeconds = 300.0;
const int kConnectAttempts = 3;
const int kNameAttempts = 1000;

// Makes one line of the form oid|type|value. Both texts pass through LineValue, so a binding
// cannot spill into a second line.
std::string Binding(const std::string& oid, const char* type, const std::string& value) {
  return SnmpReporter::LineValue(oid) + "|" + type + "|" + SnmpReporter::LineValue(value) + "\n";
}

// write may take only part of the text: of 300 bytes the first call may take 200, and the next
// then offers the 100 from offset 200. A result of zero counts as failure, so the loop cannot spin
// without progress.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Renames without replacing; falls back to link + unlink where renameat2 is not supported.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
  // Other errors, EEXIST above all, go back to the caller in errno. link also fails with EEXIST on
  // a taken name, so the fallback does not overwrite either.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}
}  // namespace

SnmpReporter::SnmpReporter(EventSourceInterface& eventSource)
    : eventSource(eventSource), clock([] { return boost::posix_time::microsec_clock::universal_time(); }) {
  nodeTypeId = GetNodeTypeId();
  Init();
  KOVA_MON_LOG(log_level::kInfo).put("SNMP reporter created");
}

SnmpReporter::~SnmpReporter() { KOVA_MON_LOG(log_level::kInfo).put("SNMP reporter destroyed"); }

// The constructor ignores the result; a failed load takes effect through varbindsLoaded, which
// makes Report turn down each event.
bool SnmpReporter::Init() {
  varbindsLoaded = LoadVarbinds();
  return detail::InitNodeUtilityOnce();
}

bool SnmpReporter::LoadVarbinds() {
  const std::string path = detail::RootedPath(kVarbindsFile);
  KOVA_MON_LOG(log_level::kInfo).put("SnmpReporter: Loading varbinds from %s", path.c_str());
  try {
    pt::ptree tree;
    pt::read_json(path, tree);
    for (const auto& member : tree) {
      std::string value = member.second.data();
      KOVA_MON_LOG(log_level::kDebug).put("Varbind: %s -> %s", member.first.c_str(), value.c_str());
      varbinds[member.first] = value;
    }
    return true;
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Error processing event varbinds from file: %s. %s. No SNMP traps will be generated.", path.c_str(),
             e.what());
    return false;
  }
}

// The first line containing "node-type" decides. Names are matched as substrings and the last
// match in key order wins: a "kova-brelli" line also matches "kova-brell", but both give "2". A
// missing file or an unknown name leaves "-1", as an ifstream that fails to open just yields no
// lines.
std::string SnmpReporter::GetNodeTypeId() {
  std::string result = "-1";
  const std::map<std::string, std::string> table = {
      {"kova-manager", "0"}, {"kova-edge", "1"},    {"kova-brell", "2"}, {"kova-brelli", "2"},
      {"kova-sleskvm", "3"}, {"kova-rhelkvm", "3"}, {"kova-kvm", "3"},   {"kova-talvo", "4"},
      {"kova-merrin", "5"},  {"kova-drosk", "6"}};
  try {
    std::ifstream in(detail::RootedPath(kNodeDescription));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("node-type") == std::string::npos) continue;
      for (const auto& entry : table)
        if (line.find(entry.first) != std::string::npos) result = entry.second;
      break;
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error checking node type in %s. %s", kNodeDescription, e.what());
  }
  KOVA_MON_LOG(log_level::kWarning).put("SnmpReporter: Node type id %s", result.c_str());
  return result;
}

bool SnmpReporter::Report(boost::shared_ptr<ReportedEvent>& event) {
  const std::string entity = UuidText(event->entityId);
  KOVA_MON_LOG(log_level::kDebug).put("SnmpReporter: Report called for entityId: %s", entity.c_str());
  const Config& config = *event->config;
  // Either config flag is enough to silence the event.
  if (config.disallow_snmp_trap || config.suppress_snmp_trap || !varbindsLoaded) return false;
  boost::system::error_code ec;
  boost::filesystem::status(detail::RootedPath(kSpoolDir), ec);
  if (!ec) {
    try {
      ReportImpl(event);
      return true;
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning).put("Error generating SNMP trap for entityId: %s. %s", entity.c_str(), e.what());
      return false;
    }
  }
  if (ec == boost::system::errc::no_such_file_or_directory) {
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Limits the warning for a missing spool to one per 300 seconds: after one at second 1000, a
    // report at 1299 stays silent and one at 1300 logs again.
    if (static_cast<double>(now - lastSpoolMissingLog) / 1e9 >= kSpoolWarningSeconds) {
      lastSpoolMissingLog = now;
      KOVA_MON_LOG(log_level::kWarning).put("%s does not exist. Bailing out.", kSpoolDir);
    }
    return false;
  }
  KOVA_MON_LOG(log_level::kWarning).put("Error while checking if %s exists. %s.", kSpoolDir, ec.message().c_str());
  return false;
}

// Makes a text fit for use inside a file name: without slashes or double dots it cannot lead out
// of the spool directory. "a..b/c" becomes "a__b_c", while a single dot stays. The result is cut
// to 128 bytes.
std::string SnmpReporter::FileNamePart(const std::string& part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(part[i]);
    if (c == '.' && i + 1 < part.size() && part[i + 1] == '.') {
      out += "__";
      ++i;
    } else if (c == '/' || c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > 128) out.resize(128);
  return out;
}

std::string SnmpReporter::LineValue(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    // Compared as unsigned: where char is signed, the bytes of UTF-8 letters would be negative and
    // be blanked too.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

void SnmpReporter::ReportImpl(const boost::shared_ptr<ReportedEvent>& event) {
  const Config& config = *event->config;
  const std::string entity = UuidText(event->entityId);
  const std::string& oid = event->status ? config.event_true_snmp_oid : config.event_false_snmp_oid;
  std::string prefix, specific;
  size_t split = oid.rfind(".0.");
  if (split != std::string::npos) {
    prefix = oid.substr(0, split);
    specific = oid.substr(split + 3);
  }
  const boost::posix_time::ptime now = clock();
  // Special values are tested first because they have no usable year. The year limit keeps the
  // difference below from going negative before it is cast to unsigned. Report catches and logs
  // the exception.
  if (now.is_special() || now.date().year() < 1400) throw std::runtime_error("could not convert calendar time to UTC time");
  const boost::posix_time::ptime epoch(boost::gregorian::date(1400, 1, 1));
  // Microseconds since the start of 1400, so one full day gives 86400000000. This is the first
  // number tried for the file name.
  const uint64_t stamp = static_cast<uint64_t>((now - epoch).total_microseconds());
  const boost::gregorian::date day = now.date();
  const boost::posix_time::time_duration tod = now.time_of_day();
  // Milliseconds are cut, not rounded: 123999 microseconds print as ".123".
  const std::string timeText =
      kova::string_format("%04d%02d%02d%02d%02d%02d.%03d", static_cast<int>(day.year()), static_cast<int>(day.month()),
                          static_cast<int>(day.day()), static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                          static_cast<int>(tod.seconds()), static_cast<int>(tod.fractional_seconds() / 1000));
  static const std::map<std::string, std::string> severities = {
      {"emergency", "0"}, {"alert", "1"},  {"critical", "2"}, {"error", "3"},
      {"warning", "4"},   {"notice", "5"}, {"info", "6"},     {"debug", "7"}};
  // The match is exact and case-sensitive, so "Error" counts as unknown and the event gets no
  // trap.
  auto severity = severities.find(config.severity);
  if (severity == severities.end()) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Unknown severity: %s specified for event while generating SNMP trap", config.severity.c_str());
    return;
  }
  const std::string nodeUuid = eventSource.GetNodeInfoHelper().GetNodeUuid();
  if (nodeUuid.empty()) {
    KOVA_MON_LOG(log_level::kInfo).put("Not generating SNMP trap with empty node uuid for entity: %s", entity.c_str());
    return;
  }
  // OIDs come from the definitions and the varbinds file: no line break of theirs may add a line.
  std::string text = "." + LineValue(prefix) + "\n6\n" + LineValue(specific) + "\n";
  text += Binding(std::string(kOidBase) + "1", "100", timeText);
  text += Binding(std::string(kOidBase) + "2", "2", std::to_string(config.feature_id));
  text += Binding(std::string(kOidBase) + "3", "4", config.event_type);
  text += Binding(std::string(kOidBase) + "4", "2", severity->second);
  text += Binding(std::string(kOidBase) + "5", "4", nodeUuid);
  text += Binding(std::string(kOidBase) + "6", "2", nodeTypeId);
  text += Binding(std::string(kOidBase) + "21", "4", entity);
  if (!event->featureContext.empty()) {
    pt::ptree context;
    try {
      std::istringstream in(event->featureContext);
      pt::read_json(in, context);
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning)
          .put("SnmpReporter: Could not parse feature context %s: %s", event->featureContext.c_str(), e.what());
      // The trap still goes out, just without bindings from the context.
      context.clear();
    }
    for (const auto& member : context) {
      // The entity is already bound above from the event itself. The test precedes the key
      // conversion, so only this exact spelling is skipped.
      if (member.first == "entity_id") continue;
      // Converts the member's name to the form looked up in varbinds: "dpu-id" and "dpu_id" both
      // become "DPU_ID_OID". An unknown key costs only its own binding.
      std::string key = member.first;
      for (char& c : key) {
        if (c == '-') c = '_';
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
      key += "_OID";
      auto found = varbinds.find(key);
      if (found == varbinds.end()) {
        KOVA_MON_LOG(log_level::kWarning).put("SNMP reporter: %s is an invalid key for context", key.c_str());
        continue;
      }
      // A nested object or array has no text of its own, so its value is empty here.
      text += Binding("." + found->second, "4", member.second.data());
    }
  }
  text += ";\n";
  KOVA_MON_LOG(log_level::kDebug).put("Trap string: %s", text.c_str());
  // For the specific part "7" the name goes on with "_6_7_4417_", then the source id and the
  // SmartNIC id. The variable parts go through FileNamePart, since this becomes part of a path.
  const std::string tail =
      "_6_" + FileNamePart(specific) + "_4417_" + FileNamePart(config.source_id) + "_" +
      FileNamePart(SNUtil::GetSNUUIDOnSN());
  if (WriteToTrpFile(detail::RootedPath(kSpoolDir), stamp, tail, text)) TriggerSnmpTrap();
}

// Writes the text to a .tmp file, closes it and renames it to .trp, so that a .trp name appears
// only with its full content. A taken name moves on to the next stamp: two events of the same
// microsecond with equal tails get stamp and stamp + 1. Other errors end the attempt at once.
bool SnmpReporter::WriteToTrpFile(const std::string& spool, uint64_t stamp, const std::string& nameTail,
                                  const std::string& text) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++stamp) {
    const std::string base = spool + kova::string_format("%lu", static_cast<unsigned long>(stamp)) + nameTail;
    const std::string tmp = base + ".tmp";
    // O_EXCL makes a leftover or concurrent .tmp file show up as EEXIST instead of being
    // overwritten.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      KOVA_MON_LOG(log_level::kWarning).put("Error writing snmp trap file: %s", strerror(errno));
      return false;
    }
    bool written = WriteAll(fd, text);
    // Saved before close and unlink can change errno. A failing close counts as a failed write,
    // since some file systems report write errors only there, but it does not hide an earlier
    // error.
    int error = errno;
    if (close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      unlink(tmp.c_str());
      KOVA_MON_LOG(log_level::kWarning).put("Error writing snmp trap file: %s", strerror(error));
      return false;
    }
    if (RenameNoReplace(tmp, base + ".trp") == 0) return true;
    error = errno;
    unlink(tmp.c_str());
    // The .trp name was taken, so the next round writes the text again under the next stamp.
    if (error == EEXIST) continue;
    KOVA_MON_LOG(log_level::kWarning).put("Error renaming trp file. %s", strerror(error));
    return false;
  }
  KOVA_MON_LOG(log_level::kWarning).put("Error writing snmp trap file: %s", "no free trap file name");
  return false;
}

// Failures here are only logged; the trap file stays in the spool.
void SnmpReporter::TriggerSnmpTrap() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KOVA_MON_LOG(log_level::kWarning).put("SnmpReporter: error creating socket. %s.", strerror(errno));
    return;
  }
  const std::string path = detail::RootedPath(kControlSocket);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field, so the zero from memset still ends the path.
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool connected = false;
  // The three attempts follow each other without a pause, so the worker is not put to sleep
  // between them.
  for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt)
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected) {
    KOVA_MON_LOG(log_level::kWarning).put("SnmpReporter: error connecting to %s. %s.", kControlSocket, strerror(errno));
    close(fd);
    return;
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the whole
  // process.
  if (send(fd, "N", 1, MSG_NOSIGNAL) <= 0) {
    KOVA_MON_LOG(log_level::kWarning).put("SnmpReporter: error writing to %s. %s.", kControlSocket, strerror(errno));
  }
  close(fd);
}

}  // namespace monitoring
}  // namespace kova

// SnmpReporter: turns each reported transition into a trap file in the local SNMP agent's
// spool directory ("<stamp>_6_<specific>_4417_<source id>_<SmartNIC uuid>.trp", written as
// ".tmp" and renamed) and wakes the agent with the byte "N" on its control socket. It speaks no
// SNMP itself.
// Errors: Report never throws; every failure costs at most one trap and is logged. A failed
// "varbinds.json" load silences the reporter for its life.
// Threads: Report runs on the reporting worker only; the reporter takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "monitoring/reporter.h"

namespace kova {
namespace monitoring {

class EventSourceInterface;

class SnmpReporter : public Reporter {
 public:
  explicit SnmpReporter(EventSourceInterface& eventSource);
  ~SnmpReporter() override;

  bool Init();
  bool LoadVarbinds();
  std::string GetNodeTypeId();
  // True when a trap was attempted and nothing escaped; false when skipped or failed.
  bool Report(boost::shared_ptr<ReportedEvent>& event) override;
  void ReportImpl(const boost::shared_ptr<ReportedEvent>& event);
  // Writes base + ".tmp" (a new file, never through a link) and renames it to base + ".trp"
  // without replacing; a taken name moves the stamp on by one microsecond.
  bool WriteToTrpFile(const std::string& spool, uint64_t stamp, const std::string& nameTail,
                      const std::string& text);
  void TriggerSnmpTrap();

  // Test hooks: a fixed clock (UTC), and moving the last "does not exist" warning back.
  void SetClockForTest(boost::function<boost::posix_time::ptime()> clock) { this->clock = std::move(clock); }
  void MoveLastSpoolWarningBackForTest(int64_t seconds) { lastSpoolMissingLog -= seconds * 1000000000LL; }

  // One part of a trap file name (the specific trap number, the source id, the SmartNIC uuid):
  // "/", NUL and control bytes become "_", ".." becomes "__", cut at 128 bytes.
  static std::string FileNamePart(const std::string& part);
  // A value for one line of text (a trap line, an event record) with every control byte, CR
  // and LF among them, turned into a blank.
  static std::string LineValue(const std::string& value);

 private:
  std::unordered_map<std::string, std::string> varbinds;
  EventSourceInterface& eventSource;
  std::string nodeTypeId;
  bool varbindsLoaded = false;
  int64_t lastSpoolMissingLog = 0;  // nanoseconds since 1970
  boost::function<boost::posix_time::ptime()> clock;
};

}  // namespace monitoring
}  // namespace kova

// The capture filter compiler: turns one capture rule (RcfRuleMsg) into a classic packet-filter
// program that libpcap compiled and validated, laid out with the rule's VLAN id and VNI as an
// RcfFilterBlob (rcf/rcf_filter_blob.h) for a packet-capture component.
//
// A rule has basic rules, a filter expression compiled as it stands, and extended rules: terms
// joined by "&&", at most one "vlan=<1..4094>", one "vni=<1..16777215>" (both case-insensitive,
// blanks allowed around '=') and one general term, the bytes that must open the TCP payload.
//
// Failures: Init and SetFilterRules return false and FormatBuffer returns 0; the reason is in
// error_text() and logged at error level (component "RCF", tag "errorCode:RCFEC000"). Nothing
// throws.
// Threads: one object per thread, no locking; the blob belongs to the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pcap;

namespace ostrim {
namespace kova {
namespace rcf {
class RcfRuleMsg;
}  // namespace rcf
}  // namespace kova
}  // namespace ostrim

namespace kova {

class RcfLib {
 public:
  // No handle yet, no rule, empty blob.
  RcfLib();
  // Closes the handle; the blob goes with the object.
  ~RcfLib();
  RcfLib(const RcfLib&) = delete;
  RcfLib& operator=(const RcfLib&) = delete;

  // Opens the compiler's handle (a dead Ethernet handle, snapshot length 262144); true when it
  // is open, also when an earlier call opened it. Clears the error text.
  bool Init();

  // Replaces the stored rule by this one. On bad extended rules (a second VLAN, VNI or general
  // term, a VLAN or VNI out of range) returns false with the error text set and no rule stored:
  // FormatBuffer then returns 0.
  bool SetFilterRules(const ostrim::kova::rcf::RcfRuleMsg& rule);

  // Rebuilds the derived payload filter from the general term (nothing for an empty term).
  // SetFilterRules calls it.
  void ExtendRulesTranslate();

  // The expression FormatBuffer compiles: the basic rules and the derived payload filter, joined
  // by " && " when both are present.
  std::string RulesConcatenate() const;

  // Compiles RulesConcatenate() (optimisation off, netmask unknown), validates the program and
  // lays out the blob. Returns its length (20 + 8 x instructions) with `out` at its first byte;
  // an empty expression gives the 20-byte header alone when a VLAN or VNI is set. Returns 0 with
  // `out` null on failure (error text set) and for a rule with nothing in it (error text empty).
  // The blob stays valid until the next FormatBuffer or the destructor.
  int FormatBuffer(unsigned char*& out);

  // The last error of Init, SetFilterRules or FormatBuffer; empty after a success.
  const std::string& error_text() const { return error_text_; }

 private:
  // Sets the error text, logs it as "RCF: %s" and returns false.
  bool Fail(std::string text);
  // Empties the basic rules, both terms, the derived filter, the VLAN id and the VNI.
  void ClearRule();
  // Parses `rule` into the members; false (through Fail) at the first bad extended term.
  bool StoreRule(const ostrim::kova::rcf::RcfRuleMsg& rule);
  void SetBlobHeader(uint32_t instruction_bytes);

  struct pcap* handle_ = nullptr;
  std::vector<unsigned char> buffer_;  // the last blob
  uint32_t vlan_id_ = 0;               // 0 = none
  uint32_t vni_ = 0;                   // 0 = none
  std::string basic_rules_;
  std::string general_term_;    // payload bytes to match at the start of the TCP payload
  std::string derived_filter_;  // built from general_term_
  std::string error_text_;
};

}  // namespace kova

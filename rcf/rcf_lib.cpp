/*
 * Turns one capture rule into a filter blob in two stages. SetFilterRules splits the extended
 * rules into a VLAN id, a VNI and a general term and spells the term's bytes as TCP payload
 * comparisons; FormatBuffer joins these with the basic rules, has libpcap compile the text and
 * copies the instructions behind a header. The stages share the members, so a rule that fails
 * halfway is wiped before it can be formatted. Init must come before FormatBuffer when there is an
 * expression to compile.
 */
#include "rcf/rcf_lib.h"

#include <pcap/pcap.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "common/string_format.h"
#include "ostrim/kova/rcf.pb.h"
#include "rcf/log.h"
#include "rcf/rcf_filter_blob.h"

namespace kova {

namespace {

const char kErrorTag[] = "errorCode:RCFEC000";
constexpr int kEthernetLinkType = DLT_EN10MB;
constexpr int kSnapshotLength = 262144;
constexpr uint32_t kMaxVlanId = 4094;
constexpr uint32_t kMaxVni = 16777215;

// Every payload term starts from the TCP header length, read from its data-offset field.
const char kPayloadTerm4[] = "tcp[((tcp[12:1]&0xf0)>>2)+%zu:4]=0x";
// For a 20-byte TCP header byte 12 is 0x50, and (0x50 & 0xf0) >> 2 = 20, so offset 0 is the first
// payload byte. %02X keeps leading zeros: bytes 0x41 0x07 must read 0x4107, not 0x417.
const char kPayloadTerm2[] = "tcp[((tcp[12:1]&0xf0)>>2)+%zu:2]=0x%02X%02X";
const char kPayloadTerm1[] = "tcp[((tcp[12:1]&0xf0)>>2)+%zu:1]=0x%02X";
const char kPayloadTermLone1[] = "tcp[((tcp[12:1]&0xf0)>>2)+%zu:1]= 0x%02X";

// The pattern takes a minus sign so that "vni=-7" is reported as out of range instead of passing
// as the general term.
const boost::regex& VniTerm() {
  static const boost::regex term("vni\\s*=\\s*(-?\\d+)", boost::regex::perl | boost::regex::icase);
  return term;
}

const boost::regex& VlanTerm() {
  static const boost::regex term("vlan\\s*=\\s*(-?\\d+)", boost::regex::perl | boost::regex::icase);
  return term;
}

// The captured digits as a number in [1, max]; false when out of range, an int's range included.
bool ParseId(const std::string& digits, uint32_t max, uint32_t& id) {
  int value = 0;
  const char* end = digits.data() + digits.size();
  // from_chars reports overflow through ec instead of throwing, so "99999999999" ends here as a
  // plain false. Zero is refused because a stored 0 means no id.
  const auto parsed = std::from_chars(digits.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end || value < 1 || static_cast<uint32_t>(value) > max) {
    return false;
  }
  id = static_cast<uint32_t>(value);
  return true;
}

// Frees the compiled program on every path out of FormatBuffer.
class CompiledProgram {
 public:
  // Zeroed because the destructor also runs when pcap_compile was never called; pcap_freecode
  // frees nothing for a null instruction pointer.
  CompiledProgram() { std::memset(&program_, 0, sizeof program_); }
  ~CompiledProgram() { pcap_freecode(&program_); }
  CompiledProgram(const CompiledProgram&) = delete;
  CompiledProgram& operator=(const CompiledProgram&) = delete;
  bpf_program* get() { return &program_; }

 private:
  bpf_program program_;
};

static_assert(sizeof(bpf_insn) == kRcfFilterInstructionSize, "instructions are copied as they are");

}  // namespace

RcfLib::RcfLib() = default;

RcfLib::~RcfLib() {
  if (handle_ != nullptr) {
    pcap_close(handle_);
  }
}

bool RcfLib::Init() {
  error_text_.clear();
  // An open handle is kept: opening another would leak the first.
  if (handle_ != nullptr) {
    return true;
  }
  handle_ = pcap_open_dead(kEthernetLinkType, kSnapshotLength);
  if (handle_ == nullptr) {
    return Fail("PCAP fails to initialize");
  }
  return true;
}

bool RcfLib::SetFilterRules(const ostrim::kova::rcf::RcfRuleMsg& rule) {
  // StoreRule leaves the members of absent fields alone, so the old rule has to go first.
  ClearRule();
  error_text_.clear();
  if (!StoreRule(rule)) {
    // Nothing of a refused rule may reach a blob: FormatBuffer then has nothing to compile.
    ClearRule();
    return false;
  }
  KOVA_RCF_LOG(log_level::kInfo).put("basic_rules: %s", basic_rules_.c_str());
  KOVA_RCF_LOG(log_level::kInfo).put("extend_rules: %s", general_term_.c_str());
  KOVA_RCF_LOG(log_level::kInfo).put("vlanid: %u", vlan_id_);
  KOVA_RCF_LOG(log_level::kInfo).put("vni: %u", vni_);
  ExtendRulesTranslate();
  return true;
}

// The blob buffer is left out on purpose of the contract: a pointer from an earlier FormatBuffer
// stays valid across a new rule.
void RcfLib::ClearRule() {
  basic_rules_.clear();
  general_term_.clear();
  derived_filter_.clear();
  vlan_id_ = 0;
  vni_ = 0;
}

bool RcfLib::StoreRule(const ostrim::kova::rcf::RcfRuleMsg& rule) {
  if (rule.has_basic_rules()) {
    basic_rules_ = boost::algorithm::trim_copy(rule.basic_rules());
  }
  if (rule.has_extend_rules()) {
    const std::string& rules = rule.extend_rules();
    bool have_vni = false;
    bool have_vlan = false;
    bool have_general = false;
    size_t start = 0;
    // For "vlan=5&&AB" the first piece is [0, 6), start moves to 8, and the second piece [8, 10)
    // ends the loop. A present but empty field passes through once, as one empty general term.
    for (;;) {
      // Every "&&" splits, so "a&&&&b" holds an empty piece between the two.
      const size_t separator = rules.find("&&", start);
      const size_t end = separator == std::string::npos ? rules.size() : separator;
      const std::string piece = boost::algorithm::trim_copy(rules.substr(start, end - start));
      boost::smatch match;
      if (boost::regex_match(piece, match, VniTerm())) {
        if (have_vni) {
          return Fail("Don't support multiple VNI setting in extended rules");
        }
        have_vni = true;
        if (!ParseId(match[1].str(), kMaxVni, vni_)) {
          return Fail("VNI ID(" + match[1].str() + ") is not in valid range [1, 16777215]");
        }
      } else if (boost::regex_match(piece, match, VlanTerm())) {
        if (have_vlan) {
          return Fail("Don't support multiple VLAN setting in extended rules");
        }
        have_vlan = true;
        if (!ParseId(match[1].str(), kMaxVlanId, vlan_id_)) {
          return Fail("VLAN ID(" + match[1].str() + ") is not in valid range [1, 4094]");
        }
      } else {
        // The flag, not an empty general_term_, marks a term as seen: "ab&&" has a second, empty
        // term and is refused, while "vlan=5&&" has just one and passes.
        if (have_general) {
          return Fail("Don't support multiple general rules setting in extended rules");
        }
        have_general = true;
        general_term_ = piece;
      }
      if (separator == std::string::npos) {
        break;
      }
      start = separator + 2;
    }
  }
  return true;
}

// Compares four bytes at a time and the rest as two and one, the widths a packet-filter load can
// have. Nine bytes give groups = 2, tail = 1, p = 8: words at offsets 0 and 4, then one byte at
// offset 8.
void RcfLib::ExtendRulesTranslate() {
  derived_filter_.clear();
  const size_t count = general_term_.size();
  if (count == 0) {
    return;
  }
  // Bytes as unsigned values: a byte of 0x80 or more must give two hex digits, not a sign-extended int.
  const auto* bytes = reinterpret_cast<const unsigned char*>(general_term_.data());
  const size_t groups = count / 4;
  derived_filter_.reserve(groups * 48 + 96);
  for (size_t i = 0; i < groups; ++i) {
    if (i != 0) {
      derived_filter_ += "&&";
    }
    string_append(derived_filter_, kPayloadTerm4, 4 * i);
    derived_filter_ += hex_string(bytes + 4 * i, 4);
  }
  const size_t tail = count % 4;
  const size_t p = 4 * groups;
  if (tail != 0 && groups != 0) {
    derived_filter_ += "&&";
  }
  if (tail == 1) {
    string_append(derived_filter_, kPayloadTermLone1, p, bytes[p]);
  } else if (tail == 2) {
    string_append(derived_filter_, kPayloadTerm2, p, bytes[p], bytes[p + 1]);
  } else if (tail == 3) {
    string_append(derived_filter_, kPayloadTerm2, p, bytes[p], bytes[p + 1]);
    derived_filter_ += "&&";
    string_append(derived_filter_, kPayloadTerm1, p + 2, bytes[p + 2]);
  }
  KOVA_RCF_LOG(log_level::kInfo).put("Derived extend rules: %s", derived_filter_.c_str());
}

std::string RcfLib::RulesConcatenate() const {
  if (derived_filter_.empty()) {
    return basic_rules_;
  }
  if (basic_rules_.empty()) {
    return derived_filter_;
  }
  // No parentheses are needed: in filter syntax "and" and "or" have equal precedence and group
  // from the left, so "tcp or udp && X" means "(tcp or udp) && X".
  return basic_rules_ + " && " + derived_filter_;
}

int RcfLib::FormatBuffer(unsigned char*& out) {
  const std::string expression = RulesConcatenate();
  error_text_.clear();
  out = nullptr;

  if (expression.empty()) {
    if (vlan_id_ == 0 && vni_ == 0) {
      return 0;
    }
    // A header needs no compiler, so this case comes before the handle check and works without
    // Init.
    SetBlobHeader(0);
    out = buffer_.data();
    return static_cast<int>(kRcfFilterBlobHeaderSize);
  }
  if (handle_ == nullptr) {
    Fail("PCAP handle doesn't open");
    return 0;
  }

  CompiledProgram program;
  // libpcap reads a C string: a NUL inside would silently compile only the text before it.
  const bool has_nul = expression.find('\0') != std::string::npos;
  if (has_nul || pcap_compile(handle_, program.get(), expression.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
    // With a NUL pcap_compile was not run, so the handle's error text would say nothing about this
    // expression.
    const char* reason = has_nul ? "the expression holds a NUL byte" : pcap_geterr(handle_);
    error_text_ = "Failed to generate filter code";
    if (reason != nullptr && *reason != '\0') {
      error_text_ += ": ";
      error_text_ += reason;
    }
    KOVA_RCF_LOG(log_level::kError).tag(kErrorTag).put("RCF:  %s", error_text_.c_str());
    return 0;
  }

  const bpf_program* compiled = program.get();
  // The blob length is returned as an int: (2147483647 - 20) / 8 allows 268435453 instructions.
  // Testing this first also keeps the cast for bpf_validate in range.
  const size_t max_instructions = (INT_MAX - kRcfFilterBlobHeaderSize) / kRcfFilterInstructionSize;
  if (compiled->bf_len > max_instructions ||
      bpf_validate(compiled->bf_insns, static_cast<int>(compiled->bf_len)) == 0) {
    Fail("Filter code doesn't pass validation");
    return 0;
  }
  KOVA_RCF_LOG(log_level::kInfo).put("RCF: Filter code pass validation");

  const size_t instruction_bytes = compiled->bf_len * kRcfFilterInstructionSize;
  SetBlobHeader(static_cast<uint32_t>(instruction_bytes));
  const auto* instructions = reinterpret_cast<const unsigned char*>(compiled->bf_insns);
  buffer_.insert(buffer_.end(), instructions, instructions + instruction_bytes);
  // Taken after the insert, which may move the buffer.
  out = buffer_.data();
  return static_cast<int>(buffer_.size());
}

bool RcfLib::Fail(std::string text) {
  error_text_ = std::move(text);
  KOVA_RCF_LOG(log_level::kError).tag(kErrorTag).put("RCF: %s", error_text_.c_str());
  return false;
}

// Replaces the whole buffer, so instructions are appended only afterwards. Twelve instructions
// pass 96 here and end as a 116-byte blob.
void RcfLib::SetBlobHeader(uint32_t instruction_bytes) {
  const RcfFilterBlob header{vlan_id_, vni_, 0, instruction_bytes, 0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
  buffer_.assign(bytes, bytes + kRcfFilterBlobHeaderSize);
}

}  // namespace kova

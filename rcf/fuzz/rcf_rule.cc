// Fuzz entry point: a capture rule as a peer sends it. The input up to its first '\n' is the
// basic rules, the rest (when there is a '\n') the extended rules of one RcfRuleMsg; the rule
// goes through SetFilterRules and FormatBuffer. Nothing may throw; a failure leaves a reason; a
// blob's length field matches its instructions, which pass validation again; every compiled
// program is freed (AddressSanitizer's leak check).
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostrim/kova/rcf.pb.h"
#include "platform/logging/logger.h"
#include "testing/fuzz/fuzz_check.h"
#include "rcf/rcf_filter_blob.h"
#include "rcf/rcf_lib.h"


namespace {

// Messages are still made (their formatting is code under test) but not written.
class DiscardingSink : public kova::LogSink {
 public:
  void Write(const kova::LogRecord&) override {}
};

// Long rules only make libpcap's compiler slower, not the parsing different.
constexpr size_t kMaxInput = 4096;

void Check(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ostrim::kova::rcf::RcfRuleMsg rule;
  const size_t newline = input.find('\n');
  rule.set_basic_rules(input.substr(0, newline));
  if (newline != std::string::npos) {
    rule.set_extend_rules(input.substr(newline + 1));
  }

  kova::RcfLib rcf;
  KOVA_FUZZ_CHECK(rcf.Init());
  const bool stored = rcf.SetFilterRules(rule);
  KOVA_FUZZ_CHECK(stored == rcf.error_text().empty());

  unsigned char* blob = reinterpret_cast<unsigned char*>(&rcf);
  const int length = rcf.FormatBuffer(blob);
  KOVA_FUZZ_CHECK(stored || length == 0);  // a refused rule yields no blob
  if (length == 0) {
    KOVA_FUZZ_CHECK(blob == nullptr);
    // Nothing to compile and no VLAN or VNI is the one silent 0.
    KOVA_FUZZ_CHECK(!rcf.error_text().empty() || rcf.RulesConcatenate().empty());
    return;
  }
  KOVA_FUZZ_CHECK(blob != nullptr && rcf.error_text().empty());
  KOVA_FUZZ_CHECK(length >= static_cast<int>(kova::kRcfFilterBlobHeaderSize));
  kova::RcfFilterBlob header;
  std::memcpy(&header, blob, sizeof header);
  KOVA_FUZZ_CHECK(header.reserved0 == 0 && header.reserved1 == 0);
  KOVA_FUZZ_CHECK(header.length == static_cast<uint32_t>(length) - kova::kRcfFilterBlobHeaderSize);
  KOVA_FUZZ_CHECK(header.length % kova::kRcfFilterInstructionSize == 0);
  KOVA_FUZZ_CHECK(header.vlan_id <= 4094 && header.vni <= 16777215);
  if (header.length == 0) {
    KOVA_FUZZ_CHECK(rcf.RulesConcatenate().empty() && (header.vlan_id != 0 || header.vni != 0));
    return;
  }
  std::vector<bpf_insn> program(header.length / kova::kRcfFilterInstructionSize);
  std::memcpy(program.data(), blob + kova::kRcfFilterBlobHeaderSize, header.length);
  KOVA_FUZZ_CHECK(bpf_validate(program.data(), static_cast<int>(program.size())) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kova::Logger::SetSink(std::make_shared<DiscardingSink>());
    return true;
  }();
  (void)quiet;
  if (size > kMaxInput) {
    return 0;
  }
  try {
    Check(data, size);
  } catch (...) {
    KOVA_FUZZ_CHECK(!"an exception left the capture filter compiler");
  }
  return 0;
}

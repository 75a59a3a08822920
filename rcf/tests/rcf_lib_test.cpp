/*
 * Checks RcfLib from the outside: the expression text, the bytes of the blob, the error text and
 * the captured log lines. The table tests make a fresh RcfLib for each row, so no rule, handle or
 * error carries over from one row to the next. Expressions are compared character for character,
 * which pins even blanks and the case of hex digits. Where the wording of a refusal belongs to
 * libpcap, the expected text is obtained from libpcap itself.
 */
#include "rcf/rcf_lib.h"

#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrim/kova/rcf.pb.h"
#include "rcf/log.h"
#include "rcf/rcf_filter_blob.h"
#include "testing/log_capture.h"

namespace kova {
namespace {

using ostrim::kova::rcf::RcfRuleMsg;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;

const char kTag[] = "errorCode:RCFEC000";

// nullopt leaves the field unset, which the message tells apart from a field set to an empty
// string. The tables use both, since RcfLib asks for presence before it reads a field.
RcfRuleMsg Rule(std::optional<std::string> basic, std::optional<std::string> extended) {
  RcfRuleMsg rule;
  if (basic) rule.set_basic_rules(*basic);
  if (extended) rule.set_extend_rules(*extended);
  return rule;
}

// Copies the header out instead of casting the pointer, because a byte buffer promises no
// alignment for the struct. The caller makes sure that 20 bytes are there.
RcfFilterBlob Header(const unsigned char* blob) {
  RcfFilterBlob header;
  std::memcpy(&header, blob, sizeof header);
  return header;
}

// What libpcap itself says about an expression it refuses, for comparing error texts.
std::string PcapCompileError(const std::string& expression) {
  // Link type, snapshot length, optimisation flag and netmask are those RcfLib compiles with; a
  // difference could change the message. An empty result means that libpcap accepted the
  // expression.
  pcap_t* handle = pcap_open_dead(DLT_EN10MB, 262144);
  bpf_program program{};
  std::string error;
  if (pcap_compile(handle, &program, expression.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
    // Copied into a string before pcap_close, because pcap_geterr points into the handle.
    error = pcap_geterr(handle);
  }
  pcap_freecode(&program);
  pcap_close(handle);
  return error;
}

// Keeps the order of the messages and drops errors and other components, so a test can compare the
// complete list of info lines.
std::vector<std::string> InfoTexts(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& m : capture.Messages()) {
    if (m.level == log_level::kInfo && m.component == "RCF") texts.push_back(m.text);
  }
  return texts;
}

// The prefix every payload term starts with: the TCP header length from its data-offset field.
std::string At(int offset, int width) {
  // The value is left to the caller because its spelling varies: At(4, 1) + " 0x45" has a blank
  // before a lone last byte, At(2, 1) + "0x43" has none after a two-byte term.
  return "tcp[((tcp[12:1]&0xf0)>>2)+" + std::to_string(offset) + ":" + std::to_string(width) + "]=";
}

// The rows cover remainders of 0 to 3 bytes, with and without a four-byte word in front. Words are
// written in lower-case hex and the remainder in upper-case: ab cd ef 01 ab gives 0xabcdef01, then
// 0xAB. "vlan=7x" is seven bytes and so takes all three widths: "vlan", "=7" and "x".
TEST(RcfLibTest, GeneralTermBecomesPayloadFilter) {
  const struct {
    std::string extended;
    std::string filter;
  } cases[] = {
      {"A", At(0, 1) + " 0x41"},
      {"AB", At(0, 2) + "0x4142"},
      {"ABC", At(0, 2) + "0x4142&&" + At(2, 1) + "0x43"},
      {"ABCD", At(0, 4) + "0x41424344"},
      {"ABCDE", At(0, 4) + "0x41424344&&" + At(4, 1) + " 0x45"},
      {"GETPOST1", At(0, 4) + "0x47455450&&" + At(4, 4) + "0x4f535431"},
      {"GETPOST12", At(0, 4) + "0x47455450&&" + At(4, 4) + "0x4f535431&&" + At(8, 1) + " 0x32"},
      {"GETPOST123", At(0, 4) + "0x47455450&&" + At(4, 4) + "0x4f535431&&" + At(8, 2) + "0x3233"},
      {"\xab\xcd\xef\x01\xab", At(0, 4) + "0xabcdef01&&" + At(4, 1) + " 0xAB"},
      // Bytes of 0x80 and above are two digits, never a sign-extended "ffffff80".
      {"\x80\xff\x80\xff\x80\xff", At(0, 4) + "0x80ff80ff&&" + At(4, 2) + "0x80FF"},
      {"\xff\x80\x7f", At(0, 2) + "0xFF80&&" + At(2, 1) + "0x7F"},
      {"\x80", At(0, 1) + " 0x80"},
      {std::string("\0\0\0\0\0", 5), At(0, 4) + "0x00000000&&" + At(4, 1) + " 0x00"},
      // Only the outer blanks are trimmed.
      {"  A B \t", At(0, 2) + "0x4120&&" + At(2, 1) + "0x42"},
      {"vlan=9 && A B", At(0, 2) + "0x4120&&" + At(2, 1) + "0x42"},
      {"vlan=7x", At(0, 4) + "0x766c616e&&" + At(4, 2) + "0x3D37&&" + At(6, 1) + "0x78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extended);
    RcfLib rcf;
    // Init is not called: storing a rule and building its expression need no libpcap handle.
    ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, c.extended)));
    EXPECT_EQ(rcf.RulesConcatenate(), c.filter);
    // Rebuilding replaces the filter rather than adding to it.
    rcf.ExtendRulesTranslate();
    EXPECT_EQ(rcf.RulesConcatenate(), c.filter);
  }
}

// Basic rules made of blanks trim to nothing, and then no "&&" may be left dangling. A VLAN id or
// VNI adds nothing to the expression, as it travels in the blob's header.
TEST(RcfLibTest, ExpressionJoinsTrimmedBasicRulesAndPayloadFilter) {
  const struct {
    std::optional<std::string> basic;
    std::optional<std::string> extended;
    std::string expression;
  } cases[] = {
      {"tcp port 80", std::nullopt, "tcp port 80"},
      {" \t tcp port 80 \n", "", "tcp port 80"},
      {"  ", "vni=3", ""},
      {std::nullopt, "AB", At(0, 2) + "0x4142"},
      {"", "AB&&vlan=2", At(0, 2) + "0x4142"},
      {" host 10.0.0.1 ", "AB", "host 10.0.0.1 && " + At(0, 2) + "0x4142"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    RcfLib rcf;
    ASSERT_TRUE(rcf.SetFilterRules(Rule(c.basic, c.extended)));
    EXPECT_EQ(rcf.RulesConcatenate(), c.expression);
  }
}

// A term counts as a VLAN or VNI only if the whole piece matches, digits included. "vlan=007" is
// read as decimal 7, while "vni=+5" becomes the general term because the pattern takes a minus
// sign but no plus.
TEST(RcfLibTest, TermsAreMatchedWholeAndCaseInsensitively) {
  const struct {
    std::string extended;
    uint32_t vlan;
    uint32_t vni;
    std::string general;
  } cases[] = {
      {"Vlan = 7", 7, 0, ""},
      {"VNI=  12", 0, 12, ""},
      {"vLaN\t=\t4094 && vni=16777215", 4094, 16777215, ""},
      {"  vlan=1&&  vni = 1  && GET ", 1, 1, "GET"},
      {"vlan=100&&vni=5000", 100, 5000, ""},
      {"vlan=007", 7, 0, ""},
      // Not a whole VLAN or VNI term: the general term, kept as it stands.
      {"vlan=7x", 0, 0, "vlan=7x"},
      {"vlan 7", 0, 0, "vlan 7"},
      {"vni=+5&&vlan=3", 3, 0, "vni=+5"},
      {"xvni=5", 0, 0, "xvni=5"},
      {"vlan=", 0, 0, "vlan="},
      // An empty piece is a general term of no bytes.
      {"vlan=5&&", 5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extended);
    LogCapture capture;
    // Set to trace so that the info lines checked below do not hang on the library's default
    // threshold.
    ScopedLogLevel level(rcf::library_log_level, log_level::kTrace);
    RcfLib rcf;
    ASSERT_TRUE(rcf.Init());
    ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", c.extended)));
    // The stored general term is read from the log, as RcfLib has no accessor for it. A superset
    // is enough here because rows with a general term also log the derived filter.
    EXPECT_THAT(InfoTexts(capture), ::testing::IsSupersetOf({
                                        std::string("basic_rules: tcp"),
                                        "extend_rules: " + c.general,
                                        "vlanid: " + std::to_string(c.vlan),
                                        "vni: " + std::to_string(c.vni),
                                    }));
    unsigned char* blob = nullptr;
    // The basic rule "tcp" gives every row something to compile, so the blob is longer than its
    // header even when the general term is empty. The assertion also stops the test before Header
    // could read a null blob.
    ASSERT_GT(rcf.FormatBuffer(blob), 20);
    EXPECT_EQ(Header(blob).vlan_id, c.vlan);
    EXPECT_EQ(Header(blob).vni, c.vni);
    // An empty general term returns from the translation before its log line.
    EXPECT_EQ(capture.CountText("Derived extend rules: "), c.general.empty() ? 0u : 1u);
  }
}

TEST(RcfLibTest, InfoLinesCarryTheStoredRuleAndANewRuleClearsTheOld) {
  LogCapture capture;
  ScopedLogLevel level(rcf::library_log_level, log_level::kTrace);
  RcfLib rcf;
  ASSERT_TRUE(rcf.SetFilterRules(Rule(" udp ", "vlan=12&&AB&&vni=34")));
  // The full list in order: four lines for the stored rule, then the derived filter, which is
  // built after them. The order of the terms in the rule, here VLAN, general, VNI, does not show.
  EXPECT_EQ(InfoTexts(capture), (std::vector<std::string>{
                                    "basic_rules: udp",
                                    "extend_rules: AB",
                                    "vlanid: 12",
                                    "vni: 34",
                                    "Derived extend rules: " + At(0, 2) + "0x4142",
                                }));

  // Without this the five lines of the first rule would still be in the list compared next.
  capture.Clear();
  ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, std::nullopt)));
  EXPECT_EQ(InfoTexts(capture), (std::vector<std::string>{"basic_rules: ", "extend_rules: ", "vlanid: 0", "vni: 0"}));
  EXPECT_EQ(rcf.RulesConcatenate(), "");
  // A non-null start value that is never read through: the null seen below must come from
  // FormatBuffer.
  unsigned char* blob = reinterpret_cast<unsigned char*>(&capture);
  EXPECT_EQ(rcf.FormatBuffer(blob), 0);
  EXPECT_EQ(blob, nullptr);
}

// The ids sit just outside their ranges, 0 and 4095 or 16777216, or outside an int, such as
// -2147483649. The message quotes the digits as the rule wrote them, so even a number too large to
// parse appears in full. "&&&&" splits into three empty pieces and fails at the second.
TEST(RcfLibTest, BadExtendedRulesFailWithTheirReason) {
  const struct {
    std::string extended;
    std::string error;
  } cases[] = {
      {"vlan=0", "VLAN ID(0) is not in valid range [1, 4094]"},
      {"vlan=-1", "VLAN ID(-1) is not in valid range [1, 4094]"},
      {"vlan=4095", "VLAN ID(4095) is not in valid range [1, 4094]"},
      {"vlan=99999", "VLAN ID(99999) is not in valid range [1, 4094]"},
      {"VLAN = 99999999999999999999", "VLAN ID(99999999999999999999) is not in valid range [1, 4094]"},
      {"vni=0", "VNI ID(0) is not in valid range [1, 16777215]"},
      {"vni=-7", "VNI ID(-7) is not in valid range [1, 16777215]"},
      {"vni=16777216", "VNI ID(16777216) is not in valid range [1, 16777215]"},
      // Too large for an int: the same range message, nothing thrown.
      {"vni=99999999999", "VNI ID(99999999999) is not in valid range [1, 16777215]"},
      {"vni=-2147483649", "VNI ID(-2147483649) is not in valid range [1, 16777215]"},
      {"vni=1 && VNI = 2", "Don't support multiple VNI setting in extended rules"},
      {"vni=1 && vni=1", "Don't support multiple VNI setting in extended rules"},
      {"vlan=1&&vlan=2", "Don't support multiple VLAN setting in extended rules"},
      {"vlan=5&&vlan=5", "Don't support multiple VLAN setting in extended rules"},
      // The second piece is refused before its number is looked at.
      {"vlan=5&&vlan=0", "Don't support multiple VLAN setting in extended rules"},
      {"ab&&cd", "Don't support multiple general rules setting in extended rules"},
      {"&&&&", "Don't support multiple general rules setting in extended rules"},
      {"ab&&", "Don't support multiple general rules setting in extended rules"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extended);
    LogCapture capture;
    RcfLib rcf;
    EXPECT_FALSE(rcf.SetFilterRules(Rule("tcp", c.extended)));
    EXPECT_EQ(rcf.error_text(), c.error);
    const auto logged = capture.FindText(c.error);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->text, "RCF: " + c.error);
    EXPECT_EQ(logged->level, log_level::kError);
    EXPECT_EQ(logged->component, "RCF");
    EXPECT_EQ(logged->tag, kTag);
    // A refused rule returns before the info lines, so the log does not show it as stored.
    EXPECT_EQ(capture.CountText("basic_rules: "), 0u);
  }
}

// A refused rule leaves nothing to compile: no blob carries any piece of it, and the blob of
// an earlier rule is not handed out again.
TEST(RcfLibTest, RefusedRuleIsNeverFollowedByABlob) {
  // The bad term comes after good ones. In the third row VLAN 5 and "GET" are already stored when
  // the second VLAN is met; if they were not cleared, FormatBuffer would build a blob from half a
  // rule.
  const struct {
    std::optional<std::string> basic;
    std::string extended;
  } cases[] = {
      {std::nullopt, "vlan=5&&vlan=5"},
      {std::string("tcp"), "vlan=5&&vlan=5"},
      {std::string("tcp"), "vlan=5&&GET&&vlan=6"},
      {std::nullopt, "vni=9&&GET&&vni=10"},
      {std::string("udp"), "GET&&vlan=0"},
      {std::nullopt, "ab&&vni=77&&cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extended);
    RcfLib rcf;
    ASSERT_TRUE(rcf.Init());
    // Gives the object an earlier rule and blob, so that leftovers of either would show below.
    ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp port 80", "vlan=100")));
    unsigned char* earlier = nullptr;
    ASSERT_GT(rcf.FormatBuffer(earlier), 20);

    EXPECT_FALSE(rcf.SetFilterRules(Rule(c.basic, c.extended)));
    EXPECT_NE(rcf.error_text(), "");
    EXPECT_EQ(rcf.RulesConcatenate(), "");
    // Starting from the old pointer catches a FormatBuffer that returns 0 but leaves the argument
    // as it was.
    unsigned char* blob = earlier;
    EXPECT_EQ(rcf.FormatBuffer(blob), 0);
    EXPECT_EQ(blob, nullptr);

    // The next good rule is formatted as usual.
    ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, "vlan=7")));
    // Exactly 20 also shows that "tcp port 80" is gone: with it there would be instructions after
    // the header.
    ASSERT_EQ(rcf.FormatBuffer(blob), 20);
    EXPECT_EQ(Header(blob).vlan_id, 7u);
  }
}

TEST(RcfLibTest, BlobHoldsVlanVniAndTheValidatedProgram) {
  LogCapture capture;
  RcfLib rcf;
  ASSERT_TRUE(rcf.Init());
  ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", "vlan=100&&vni=5000&&GET")));
  unsigned char* blob = nullptr;
  const int length = rcf.FormatBuffer(blob);
  ASSERT_NE(blob, nullptr);
  ASSERT_GT(length, 20);
  const RcfFilterBlob header = Header(blob);
  EXPECT_EQ(header.vlan_id, 100u);
  EXPECT_EQ(header.vni, 5000u);
  EXPECT_EQ(header.reserved0, 0u);
  EXPECT_EQ(header.length, static_cast<uint32_t>(length - 20));
  EXPECT_EQ(header.reserved1, 0u);
  EXPECT_EQ(header.length % 8, 0u);
  // Copied into real bpf_insn objects, as bpf_validate takes an array of them and the blob is only
  // bytes.
  std::vector<bpf_insn> program(header.length / 8);
  std::memcpy(program.data(), blob + 20, header.length);
  EXPECT_NE(bpf_validate(program.data(), static_cast<int>(program.size())), 0);
  // A valid classic filter ends in a return instruction, so this also shows that the copy reached
  // the last eight bytes.
  EXPECT_EQ(BPF_CLASS(program.back().code), BPF_RET);
  EXPECT_TRUE(capture.FindText("RCF: Filter code pass validation"));
  EXPECT_EQ(rcf.error_text(), "");

  // The next blob replaces the first.
  ASSERT_TRUE(rcf.SetFilterRules(Rule("udp", "vni=7")));
  unsigned char* second = nullptr;
  // This call rebuilds the buffer behind the first pointer, so only the second one is read from
  // here on.
  const int second_length = rcf.FormatBuffer(second);
  ASSERT_GT(second_length, 20);
  // The first rule also compares three payload bytes, so its program cannot be as short as that of
  // "udp" alone.
  EXPECT_NE(second_length, length);
  EXPECT_EQ(Header(second).vlan_id, 0u);
  EXPECT_EQ(Header(second).vni, 7u);
  EXPECT_EQ(Header(second).length, static_cast<uint32_t>(second_length - 20));
}

// With no expression FormatBuffer returns before it looks at the handle, so the result is the same
// with and without Init. The VNI 70000 is above 65535 and would come back changed if it were cut
// to 16 bits.
TEST(RcfLibTest, VlanOrVniAloneGivesTheHeaderOnly) {
  for (bool init : {true, false}) {
    SCOPED_TRACE(init ? "after Init" : "without Init");
    RcfLib rcf;
    if (init) {
      ASSERT_TRUE(rcf.Init());
    }
    ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, "vlan=7&&vni=70000")));
    unsigned char* blob = nullptr;
    ASSERT_EQ(rcf.FormatBuffer(blob), 20);
    ASSERT_NE(blob, nullptr);
    const RcfFilterBlob header = Header(blob);
    EXPECT_EQ(header.vlan_id, 7u);
    EXPECT_EQ(header.vni, 70000u);
    EXPECT_EQ(header.reserved0, 0u);
    EXPECT_EQ(header.length, 0u);
    EXPECT_EQ(header.reserved1, 0u);
    EXPECT_EQ(rcf.error_text(), "");
  }
}

TEST(RcfLibTest, CompilingNeedsTheHandle) {
  LogCapture capture;
  RcfLib rcf;
  // Storing the rule succeeds without a handle; the lack of one shows only when there is something
  // to compile.
  ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", std::nullopt)));
  unsigned char* blob = nullptr;
  EXPECT_EQ(rcf.FormatBuffer(blob), 0);
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(rcf.error_text(), "PCAP handle doesn't open");
  const auto logged = capture.FindTag(kTag);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->text, "RCF: PCAP handle doesn't open");
  EXPECT_EQ(logged->level, log_level::kError);

  // Init clears the error, a second Init keeps the open handle.
  ASSERT_TRUE(rcf.Init());
  EXPECT_EQ(rcf.error_text(), "");
  ASSERT_TRUE(rcf.Init());
  // The rule stored before Init is still there: a failed FormatBuffer does not drop it, so no new
  // SetFilterRules is needed.
  EXPECT_GT(rcf.FormatBuffer(blob), 20);
  EXPECT_EQ(rcf.error_text(), "");
}

// "ip broadcast" is refused because the netmask is passed as unknown. The NUL row gives its
// length, 3 + 1 + 11 = 15, since a string built from the bare literal would end at the NUL.
TEST(RcfLibTest, RefusedExpressionGivesLibpcapsReason) {
  const struct {
    std::string basic;
    std::string reason;  // empty: compare with libpcap's own text
  } cases[] = {
      {"tcp port", ""},
      {"ip broadcast", "netmask not known, so 'ip broadcast' not supported"},
      {"host 999.1.1.1", ""},
      {"vlan 5000", ""},
      // The payload filter is compiled behind the basic rules: both must hold.
      {"tcp and", ""},
      // libpcap reads a C string; a NUL must not cut the expression short.
      {std::string("tcp\0 or garbage", 15), "the expression holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basic);
    const std::string reason = c.reason.empty() ? PcapCompileError(c.basic) : c.reason;
    // If libpcap accepted the expression there would be no reason to compare, and the substring
    // check below would pass on any text.
    ASSERT_FALSE(reason.empty());
    LogCapture capture;
    RcfLib rcf;
    ASSERT_TRUE(rcf.Init());
    // VLAN 3 alone would give a 20-byte blob, so the 0 below shows that a failed compile does not
    // fall back to the header.
    ASSERT_TRUE(rcf.SetFilterRules(Rule(c.basic, "vlan=3")));
    unsigned char* blob = nullptr;
    EXPECT_EQ(rcf.FormatBuffer(blob), 0);
    EXPECT_EQ(blob, nullptr);
    EXPECT_THAT(rcf.error_text(), StartsWith("Failed to generate filter code: "));
    EXPECT_THAT(rcf.error_text(), HasSubstr(reason));
    if (c.reason.empty()) {
      EXPECT_EQ(rcf.error_text(), "Failed to generate filter code: " + reason);
    }
    const auto logged = capture.FindTag(kTag);
    ASSERT_TRUE(logged);
    // Two blanks after the colon: a compile failure is logged by FormatBuffer itself, not through
    // Fail, which writes one.
    EXPECT_EQ(logged->text, "RCF:  " + rcf.error_text());
    EXPECT_EQ(logged->level, log_level::kError);
    EXPECT_EQ(logged->component, "RCF");

    // The next success leaves no error behind.
    ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", std::nullopt)));
    // The same handle compiles again after a refusal, without another Init.
    EXPECT_GT(rcf.FormatBuffer(blob), 20);
    EXPECT_EQ(rcf.error_text(), "");
  }
}

// Init is never called, which makes both outcomes easy to get: a rule with an expression fails in
// FormatBuffer for want of a handle, and one with only a VLAN id or VNI succeeds.
TEST(RcfLibTest, ErrorTextIsEmptyAfterEverySuccess) {
  RcfLib rcf;
  ASSERT_FALSE(rcf.SetFilterRules(Rule(std::nullopt, "vlan=0")));
  ASSERT_FALSE(rcf.error_text().empty());
  ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, "vlan=1")));
  EXPECT_EQ(rcf.error_text(), "");

  ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", std::nullopt)));
  unsigned char* blob = nullptr;
  ASSERT_EQ(rcf.FormatBuffer(blob), 0);
  ASSERT_FALSE(rcf.error_text().empty());
  // An empty rule is a success too, and storing it clears the error that FormatBuffer left.
  ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, std::nullopt)));
  EXPECT_EQ(rcf.error_text(), "");

  ASSERT_TRUE(rcf.SetFilterRules(Rule("tcp", std::nullopt)));
  ASSERT_EQ(rcf.FormatBuffer(blob), 0);
  ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, "vni=9")));
  // Storing the same rule twice is no duplicate: repeated terms count within one rule, not across
  // calls.
  ASSERT_TRUE(rcf.SetFilterRules(Rule(std::nullopt, "vni=9")));
  EXPECT_EQ(rcf.FormatBuffer(blob), 20);
  EXPECT_EQ(rcf.error_text(), "");
}

}  // namespace
}  // namespace kova

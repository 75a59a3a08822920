// The compiled programs set beside tcpdump, which prints what libpcap compiles with optimisation
// off (-O -ddd) and filters a pcap file through libpcap on its own: the blob must carry the very
// instructions, and running them must accept the very frames tcpdump accepts.
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrim/kova/rcf.pb.h"
#include "rcf/rcf_filter_blob.h"
#include "rcf/rcf_lib.h"
#include "testing/outside_program.h"
#include "testing/rcf/pcap_writer.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

using kova::testing::OutsideProgram;
using kova::testing::TestFrameOptions;

struct Row {
  std::string basic;
  std::optional<std::string> extended;
};

// 64 bytes of every kind, 0x80 and above included.
std::string LongTerm() {
  std::string term;
  for (int i = 0; i < 64; ++i) term += static_cast<char>(i * 67 % 256);
  return term;
}

// The general terms of the translation table, alone and behind basic rules, and basic rules
// alone. Broadcast expressions are left out: with the unknown netmask libpcap refuses them,
// while tcpdump without a device compiles them.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"", "A"},
      {"", "AB"},
      {"", "ABC"},
      {"", "ABCD"},
      {"", "ABCDE"},
      {"", "GETPOST1"},
      {"", "\xab\xcd\xef\x01\xab"},
      {"", "\x80\xff\x80\xff\x80\xff"},
      {"", "\xff\x80\x7f"},
      {"", " A B "},
      {"", "GETPOST12"},
      {"", "GETPOST123"},
      {"", std::string(5, '\0')},
      // Long enough that the unoptimised program needs jumps past 255 instructions.
      {"", LongTerm()},
      {"tcp port 80", "GET && vlan=5"},
      {"vlan 100", "ABCDE"},
      {"src host 10.0.0.1", "vni=9&&GETPOST1"},
      {"host 10.0.0.1", std::nullopt},
      {"src host 10.0.0.2", std::nullopt},
      {"net 10.0.0.0/8 and not dst host 10.0.0.1", std::nullopt},
      {"tcp port 80", std::nullopt},
      {"dst port 8080", std::nullopt},
      {"udp port 5353", std::nullopt},
      {"portrange 70-90", std::nullopt},
      {"vlan", std::nullopt},
      {"vlan 100", std::nullopt},
      {"vlan 200 and tcp", std::nullopt},
      {"not vlan", std::nullopt},
      {"tcp", std::nullopt},
      {"udp", std::nullopt},
      {"ip proto 17", std::nullopt},
      {"icmp or ip6 or udp port 5353", std::nullopt},
      {"tcp[tcpflags] & tcp-push != 0", std::nullopt},
      {"ether src 02:00:00:00:00:01 and not udp", std::nullopt},
      {"greater 100", std::nullopt},
  };
  return rows;
}

// The payloads of the table's rows, for the frames.
const std::vector<std::string>& Terms() {
  static const std::vector<std::string> terms = {
      "A", "AB", "ABC", "ABCD", "ABCDE", "GETPOST1", "GET", "A B",
      "\xab\xcd\xef\x01\xab", "\x80\xff\x80\xff\x80\xff", "\xff\x80\x7f",
      "GETPOST12", "GETPOST123", std::string(5, '\0'), LongTerm(),
  };
  return terms;
}

struct Frame {
  std::string bytes;
  bool untagged_tcp = false;
  std::string payload;
};

// TCP headers of 20, 32 and 60 bytes; payloads that begin with a term, hold it later, are
// shorter than it or empty; UDP and VLAN-tagged frames; both directions and a few ports.
std::vector<Frame> Frames() {
  std::vector<Frame> frames;
  uint16_t next_port = 0;
  auto add_tcp = [&](TestFrameOptions options) {
    options.destination_port = (next_port++ % 3 == 0) ? 8080 : 80;
    frames.push_back({testing::TcpFrame(options), options.vlan_id == 0, options.payload});
  };
  for (const std::string& term : Terms()) {
    for (size_t header : {20, 32, 60}) {
      TestFrameOptions options;
      options.tcp_header_length = header;
      for (const std::string& payload :
           {term, term + "rest of it", std::string("\0\0", 2) + term, term.substr(0, term.size() - 1)}) {
        options.payload = payload;
        add_tcp(options);
      }
      options.payload = term;
      std::swap(options.source_ip, options.destination_ip);
      add_tcp(options);
    }
    TestFrameOptions tagged;
    tagged.payload = term;
    for (uint16_t vlan : {100, 200}) {
      tagged.vlan_id = vlan;
      add_tcp(tagged);
    }
    TestFrameOptions udp;
    udp.payload = term;
    udp.destination_port = 5353;
    frames.push_back({testing::UdpFrame(udp), false, term});
    udp.vlan_id = 100;
    frames.push_back({testing::UdpFrame(udp), false, term});
  }
  for (size_t header : {20, 32, 60}) {
    TestFrameOptions empty;
    empty.tcp_header_length = header;
    add_tcp(empty);
  }
  return frames;
}

struct Compiled {
  std::string expression;
  std::vector<bpf_insn> program;
};

Compiled Compile(const Row& row) {
  ostrim::kova::rcf::RcfRuleMsg rule;
  if (!row.basic.empty()) rule.set_basic_rules(row.basic);
  if (row.extended) rule.set_extend_rules(*row.extended);
  RcfLib rcf;
  EXPECT_TRUE(rcf.Init());
  EXPECT_TRUE(rcf.SetFilterRules(rule)) << rcf.error_text();
  unsigned char* blob = nullptr;
  const int length = rcf.FormatBuffer(blob);
  EXPECT_GT(length, 20) << rcf.error_text();
  Compiled compiled{rcf.RulesConcatenate(), {}};
  if (length <= 20 || blob == nullptr) return compiled;
  RcfFilterBlob header;
  std::memcpy(&header, blob, sizeof header);
  EXPECT_EQ(header.length, static_cast<uint32_t>(length) - 20);
  EXPECT_EQ(header.length % 8, 0u);
  compiled.program.resize(header.length / 8);
  std::memcpy(compiled.program.data(), blob + 20, compiled.program.size() * 8);
  return compiled;
}

// Runs tcpdump to its end (at most 20 s) and returns what it printed.
std::string Tcpdump(const std::vector<std::string>& arguments, int* exit_code = nullptr) {
  std::vector<std::string> argv = {"tcpdump"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  OutsideProgram program(argv);
  EXPECT_TRUE(program.WaitForExit(std::chrono::seconds(20))) << "tcpdump did not finish";
  const int status = program.Stop();
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return program.Output();
}

TEST(RcfReferenceTest, InstructionsAreWhatLibpcapCompilesUnoptimised) {
  for (const Row& row : Rows()) {
    const Compiled compiled = Compile(row);
    SCOPED_TRACE(compiled.expression);
    int exit_code = -1;
    std::istringstream lines(Tcpdump({"-y", "EN10MB", "-O", "-ddd", compiled.expression}, &exit_code));
    ASSERT_EQ(exit_code, 0);
    size_t count = 0;
    ASSERT_TRUE(lines >> count);
    EXPECT_EQ(compiled.program.size(), count);
    bool same = compiled.program.size() == count;
    for (size_t i = 0; i < count && same; ++i) {
      unsigned code = 0, jt = 0, jf = 0, k = 0;
      ASSERT_TRUE(lines >> code >> jt >> jf >> k);
      const bpf_insn& insn = compiled.program[i];
      same = insn.code == code && insn.jt == jt && insn.jf == jf && insn.k == k;
      EXPECT_TRUE(same) << "instruction " << i << ": blob " << insn.code << " " << unsigned(insn.jt) << " "
                        << unsigned(insn.jf) << " " << insn.k << ", tcpdump " << code << " " << jt << " " << jf
                        << " " << k;
    }
    if (!same) {
      ADD_FAILURE() << "tcpdump reads it as\n" << Tcpdump({"-y", "EN10MB", "-O", "-d", compiled.expression});
    }
  }
}

TEST(RcfReferenceTest, ProgramsAcceptTheFramesTcpdumpAccepts) {
  testing::TempDir dir;
  const std::string path = dir.File("frames.pcap");
  const std::vector<Frame> frames = Frames();
  {
    testing::PcapWriter writer(path);
    for (size_t i = 0; i < frames.size(); ++i) writer.Write(frames[i].bytes, static_cast<uint32_t>(i + 1));
  }

  for (const Row& row : Rows()) {
    const Compiled compiled = Compile(row);
    SCOPED_TRACE(compiled.expression);
    ASSERT_FALSE(compiled.program.empty());

    std::set<size_t> ours;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto* bytes = reinterpret_cast<const u_char*>(frames[i].bytes.data());
      const auto size = static_cast<u_int>(frames[i].bytes.size());
      if (bpf_filter(compiled.program.data(), bytes, size, size) != 0) ours.insert(i + 1);
    }

    int exit_code = -1;
    std::istringstream lines(Tcpdump({"-r", path, "-tt", "-nn", "-q", compiled.expression}, &exit_code));
    ASSERT_EQ(exit_code, 0);
    std::set<size_t> theirs;
    std::string line;
    while (std::getline(lines, line)) {
      // "<seconds>.000000 ..." per accepted frame; other lines are tcpdump's own notes.
      const size_t dot = line.find(".000000 ");
      if (dot != std::string::npos && dot > 0 && line.find_first_not_of("0123456789") == dot) {
        theirs.insert(std::stoul(line.substr(0, dot)));
      }
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_FALSE(ours.empty());
    EXPECT_LT(ours.size(), frames.size());

    // A general term alone accepts exactly the untagged TCP frames whose payload opens with it.
    if (row.basic.empty() && row.extended) {
      std::string term = *row.extended;
      term = term.substr(term.find_first_not_of(' '));
      term = term.substr(0, term.find_last_not_of(' ') + 1);
      std::set<size_t> expected;
      for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].untagged_tcp && frames[i].payload.compare(0, term.size(), term) == 0) expected.insert(i + 1);
      }
      EXPECT_EQ(ours, expected);
    }
  }
}

}  // namespace
}  // namespace kova

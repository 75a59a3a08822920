// The capture filter compiler against libpcap called directly: whole rules (SetFilterRules and
// FormatBuffer) against pcap_compile, bpf_validate and pcap_freecode of the same expressions,
// and the payload-filter translation of a 1 KiB general term against one snprintf per group.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/detail/null_log_sink.h"
#include "ostrim/kova/rcf.pb.h"
#include "rcf/log.h"
#include "rcf/rcf_lib.h"

namespace {

using ostrim::kova::rcf::RcfRuleMsg;

// Also the number of distinct inputs the rule loops cycle through before repeating.
constexpr size_t kRuleCount = 10000;

// A deterministic mix: basic rules alone, payload terms of 0 to 15 bytes alone and behind basic
// rules, with and without VLAN and VNI terms.
const std::vector<RcfRuleMsg>& MixedRules() {
  // Built once from a constant seed, so the library and the libpcap benchmarks see identical rules
  // in the same order.
  static const std::vector<RcfRuleMsg> rules = [] {
    const char* basics[] = {"", "tcp", "tcp port 80", "host 10.1.2.3", "udp port 4789", "vlan 100 and tcp",
                            "src net 192.168.0.0/16 and dst port 443", "ip proto 17"};
    std::vector<RcfRuleMsg> out;
    out.reserve(kRuleCount);
    uint32_t state = 12345;
    // A linear congruential generator: the comma expression first advances the state, then returns
    // its bits 16 to 30 (0 to 32767). The lowest bit of the raw state merely alternates, which
    // would spoil the % 2 choices below. From 12345 the first draw is 21468, and 21468 % 8 = 4
    // picks "udp port 4789".
    auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    while (out.size() < kRuleCount) {
      RcfRuleMsg rule;
      const std::string basic = basics[next() % 8];
      std::string extended;
      if (next() % 2) extended += "vlan=" + std::to_string(1 + next() % 4094) + "&&";
      if (next() % 2) extended += "vni=" + std::to_string(1 + next() % 16777215) + "&&";
      const size_t term = next() % 16;
      for (size_t i = 0; i < term; ++i) extended += static_cast<char>('A' + next() % 26);
      // This also drops a draw that has only VLAN or VNI terms. The loop counts rules kept, not
      // draws, so the result still has exactly kRuleCount entries.
      if (basic.empty() && term == 0) continue;  // nothing to compile
      rule.set_basic_rules(basic);
      rule.set_extend_rules(extended);
      out.push_back(rule);
    }
    return out;
  }();
  return rules;
}

void RcfRules(benchmark::State& state, int log_level) {
  kova::bench::QuietLogs quiet;
  // The level is shared by the benchmarks in this process, so the old value is kept and stored
  // back after the loop.
  const int saved = kova::rcf::library_log_level.exchange(log_level);
  const auto& rules = MixedRules();
  kova::RcfLib rcf;
  rcf.Init();
  size_t i = 0;
  for (auto _ : state) {
    rcf.SetFilterRules(rules[i]);
    unsigned char* blob = nullptr;
    benchmark::DoNotOptimize(rcf.FormatBuffer(blob));
    benchmark::DoNotOptimize(blob);
    // Wraps from 9999 to 0, so longer runs compile the same rules again.
    i = (i + 1) % rules.size();
  }
  state.SetItemsProcessed(state.iterations());
  kova::rcf::library_log_level.store(saved);
}

void BM_RcfLibRules(benchmark::State& state) { RcfRules(state, kova::log_level::kInfo); }
BENCHMARK(BM_RcfLibRules);

void BM_RcfLibRulesInfoOff(benchmark::State& state) { RcfRules(state, kova::log_level::kWarning); }
BENCHMARK(BM_RcfLibRulesInfoOff);

// The expressions come from RulesConcatenate before timing starts, so the loop measures libpcap
// alone on the text the library builds for the same rules.
void BM_PcapCompileValidateFree(benchmark::State& state) {
  std::vector<std::string> expressions;
  {
    kova::bench::QuietLogs quiet;
    kova::RcfLib rcf;
    for (const auto& rule : MixedRules()) {
      rcf.SetFilterRules(rule);
      expressions.push_back(rcf.RulesConcatenate());
    }
  }
  pcap_t* handle = pcap_open_dead(DLT_EN10MB, 262144);
  size_t i = 0;
  for (auto _ : state) {
    bpf_program program;
    // The 0 turns libpcap's optimiser off. An unknown netmask matters only to IPv4 broadcast
    // tests, which none of the basic rules use.
    pcap_compile(handle, &program, expressions[i].c_str(), 0, PCAP_NETMASK_UNKNOWN);
    benchmark::DoNotOptimize(bpf_validate(program.bf_insns, static_cast<int>(program.bf_len)));
    // pcap_compile allocates the instructions anew each time, so leaving this out would leak one
    // program per iteration.
    pcap_freecode(&program);
    i = (i + 1) % expressions.size();
  }
  state.SetItemsProcessed(state.iterations());
  pcap_close(handle);
}
BENCHMARK(BM_PcapCompileValidateFree);

// Bytes run from 1 to 251, never zero: i = 0, 1, 2 give 1, 38, 75. Neighbours always differ, so
// although 38 is '&', the "&&" separator cannot appear inside the term.
std::string KibTerm() {
  std::string term;
  for (size_t i = 0; i < 1024; ++i) term += static_cast<char>(i * 37 % 251 + 1);
  return term;
}

void Translate(benchmark::State& state, int log_level) {
  kova::bench::QuietLogs quiet;
  const int saved = kova::rcf::library_log_level.exchange(log_level);
  RcfRuleMsg rule;
  rule.set_extend_rules("x" + KibTerm() + "x");  // outer bytes that trimming keeps
  kova::RcfLib rcf;
  rcf.SetFilterRules(rule);
  for (auto _ : state) {
    rcf.ExtendRulesTranslate();
  }
  benchmark::DoNotOptimize(rcf.RulesConcatenate());
  // 1026 is the 1024-byte term plus the two outer 'x' bytes.
  state.SetBytesProcessed(state.iterations() * 1026);
  kova::rcf::library_log_level.store(saved);
}

void BM_ExtendRulesTranslate1KiB(benchmark::State& state) { Translate(state, kova::log_level::kInfo); }
BENCHMARK(BM_ExtendRulesTranslate1KiB);

void BM_ExtendRulesTranslate1KiBInfoOff(benchmark::State& state) { Translate(state, kova::log_level::kWarning); }
BENCHMARK(BM_ExtendRulesTranslate1KiBInfoOff);

void BM_SnprintfPerGroup1KiB(benchmark::State& state) {
  const std::string term = "x" + KibTerm() + "x";
  const auto* p = reinterpret_cast<const unsigned char*>(term.data());
  // 1026 / 4 gives 256 full groups and leaves two bytes for the shorter comparison after the loop.
  const size_t groups = term.size() / 4;
  for (auto _ : state) {
    std::string filter;
    // A group takes at most 46 characters, so this reservation covers the whole filter and append
    // never reallocates.
    filter.reserve(groups * 48 + 96);
    char buffer[96];
    for (size_t i = 0; i < groups; ++i) {
      // The masked high nibble of TCP byte 12 counts 4-byte words, so shifting right by 2 yields
      // the header length in bytes (0x50 gives 20) and the offset starts at the payload. Group 0
      // compares against 0x7801264b.
      const int n = std::snprintf(buffer, sizeof buffer, "%stcp[((tcp[12:1]&0xf0)>>2)+%zu:4]=0x%02x%02x%02x%02x",
                                  i == 0 ? "" : "&&", 4 * i, p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]);
      filter.append(buffer, static_cast<size_t>(n));
    }
    const size_t t = 4 * groups;
    // With t = 1024 this compares the last two bytes, 0xCA78.
    const int n = std::snprintf(buffer, sizeof buffer, "&&tcp[((tcp[12:1]&0xf0)>>2)+%zu:2]=0x%02X%02X", t, p[t], p[t + 1]);
    filter.append(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(filter.data());
  }
  state.SetBytesProcessed(state.iterations() * 1026);
}
BENCHMARK(BM_SnprintfPerGroup1KiB);

}  // namespace

BENCHMARK_MAIN();

# Fuzz target of libkova-rcf's parser of outside bytes, the capture rule (seed corpus in
# fuzz/corpus/rcf_rule/). Registered once the project's fuzz helper is there.
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rcf_rule_fuzz SOURCES fuzz/rcf_rule.cc DEPS kova-rcf PkgConfig::PCAP
    CORPUS fuzz/corpus/rcf_rule)
endif()

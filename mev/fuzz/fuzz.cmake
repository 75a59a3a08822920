# Fuzz target of libkova-pmclient's parser of outside bytes, the agent frame (seed corpus in
# fuzz/corpus/mev_agent_frame/). Registered once the project's fuzz helper is there.
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME mev_agent_frame SOURCES fuzz/mev_agent_frame.cc DEPS kova-pmclient
    CORPUS fuzz/corpus/mev_agent_frame)
endif()

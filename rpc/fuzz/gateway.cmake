# Fuzz target of a gateway transport's forwarding (seed corpus in fuzz/corpus/rpc_gateway/:
# streams forwarded before and after announcements, to the source itself, to empty names and
# defaults, and connection losses mid-stream).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_gateway SOURCES fuzz/rpc_gateway.cc
    DEPS kova-rpc kova-support-rpc kova-support-net CORPUS fuzz/corpus/rpc_gateway)
endif()

# Fuzz target of the transport's handling of peers' announcements (seed corpus in
# fuzz/corpus/rpc_peer_settings/: a few connection kinds announcing shared and empty ids).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_peer_settings SOURCES fuzz/rpc_peer_settings.cc
    DEPS kova-rpc kova-support-rpc kova-support-net CORPUS fuzz/corpus/rpc_peer_settings)
endif()

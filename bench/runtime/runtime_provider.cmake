# The runtime provider against its peers: post-to-run against a bare io_context, health Echo
# against a raw TCP ping-pong with the same server program, construction against the parts by hand.
if(TARGET kova-support-rpc AND TARGET kova_daemon_health_server)
  kova_add_benchmark(NAME runtime_provider_bench SOURCES runtime/runtime_provider_bench.cpp
    DEPS kova-rpc kova-support-rpc kova-support-net)
  target_compile_definitions(runtime_provider_bench PRIVATE
    KOVA_DAEMON_HEALTH_SERVER="$<TARGET_FILE:kova_daemon_health_server>")
  add_dependencies(runtime_provider_bench kova_daemon_health_server)
endif()

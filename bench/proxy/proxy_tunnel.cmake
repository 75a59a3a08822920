kova_add_benchmark(NAME proxy_tunnel_bench SOURCES proxy/proxy_tunnel_bench.cpp
  DEPS kova-rpc kova-support-proxy kova-support)
if(TARGET proxy_tunnel_bench)
  # The daemon program of the peak-memory run.
  target_compile_definitions(proxy_tunnel_bench PRIVATE KOVA_PROXY_DAEMON="$<TARGET_FILE:kova_proxy_daemon>")
  add_dependencies(proxy_tunnel_bench kova_proxy_daemon)
endif()

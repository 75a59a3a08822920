kova_add_benchmark(NAME proxy_tunnel_bench SOURCES proxy/proxy_tunnel_bench.cpp
  DEPS kova-rpc kova-support-proxy kova-support)

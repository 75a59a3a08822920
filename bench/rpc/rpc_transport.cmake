# The RPC transport: GetConnection of a connected endpoint against a locked map lookup plus one
# posting, Resolve of a resolved key against TryGet plus one posting, and connection setup over
# TCP, UNIX and TLS over both against raw asio.
if(TARGET kova-support-net AND TARGET kova-support-rpc)
  kova_add_benchmark(NAME rpc_transport_bench SOURCES rpc/rpc_transport_bench.cpp
    DEPS kova-rpc kova-support-rpc kova-support-net)
endif()

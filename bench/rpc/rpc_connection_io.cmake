# The RPC connection's send path and read loop against raw asio and a plain buffer parse.
if(TARGET kova-support-net AND TARGET kova-support-rpc)
  kova_add_benchmark(NAME rpc_connection_io_bench SOURCES rpc/rpc_connection_io_bench.cpp
    DEPS kova-rpc kova-support-rpc kova-support-net)
endif()

# Channels against their baselines: streaming through channels vs Connection::Send, unary round
# trip vs a raw asio echo, scheduler cost per operation vs Dispatcher::Post.
if(TARGET kova-support-net AND TARGET kova-support-rpc)
  kova_add_benchmark(NAME rpc_channel_bench SOURCES rpc/rpc_channel_bench.cpp
    DEPS kova-rpc kova-support-rpc kova-support-net)
endif()

# Channels against their baselines: streaming through channels vs Connection::Send, unary round
# trip vs a raw asio echo, scheduler cost per operation vs Dispatcher::Post.
if(TARGET kova-testing-net AND TARGET kova-testing-rpc)
  kova_add_benchmark(NAME rpc_channel_bench SOURCES rpc/rpc_channel_bench.cpp
    DEPS kova-rpc kova-testing-rpc kova-testing-net)
endif()

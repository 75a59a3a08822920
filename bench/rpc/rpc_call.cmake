# Calls against the encoding work they cannot avoid: a unary exchange between a client and a
# server call, one streamed message each way, context pack and unpack. The call doubles come
# from the support fixtures.
if(TARGET kova-support-rpc)
  kova_add_benchmark(NAME rpc_call_bench SOURCES rpc/rpc_call_bench.cpp DEPS kova-rpc kova-support-rpc)
endif()

# Stub creation against the same steps by hand, and forwarded unary and streaming calls through
# a gateway against the same calls made directly.
kova_add_benchmark(NAME rpc_stubs_bench SOURCES rpc/rpc_stubs_bench.cpp
  DEPS kova-rpc kova-test-stubs kova-support-rpc)

# RPC frame layer and message envelope against memcpy and plain protobuf.
kova_add_benchmark(NAME rpc_frame_bench SOURCES rpc_frame_bench.cpp DEPS kova-rpc kova-core)

# Channels: the factory and the one channel implementation (stream handshake and close, the
# operation queue, calls, receive and send paths with stream flow control).
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_channel_factory.cpp rpc_channel_impl.cpp rpc_channel_impl_calls.cpp
  PUBLIC_HEADERS rpc_channel_factory.h rpc_channel_impl.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_channel_end_to_end_test SOURCES tests/rpc_channel_end_to_end_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net LABELS tsan)
kova_add_test(NAME rpc_channel_impl_test SOURCES tests/rpc_channel_impl_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing)
kova_add_test(NAME rpc_channel_handshake_test SOURCES tests/rpc_channel_handshake_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_channel_fault_test SOURCES tests/rpc_channel_fault_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_channel_child_process_test SOURCES tests/rpc_channel_child_process_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
# Fuzz target of the channel's receive path (seed corpus in fuzz/corpus/rpc_channel_receive/:
# the calls of the test protocol, unknown methods and call ids, window updates, closes).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_channel_receive SOURCES fuzz/rpc_channel_receive.cc
    DEPS kova-rpc kova-support-rpc kova-support-net CORPUS fuzz/corpus/rpc_channel_receive)
endif()
kova_add_test(NAME rpc_channel_queue_test SOURCES tests/rpc_channel_queue_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing LABELS tsan)

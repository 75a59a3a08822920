# Fuzz target of the frame reader (seed corpus in fuzz/corpus/rpc_frame_reader/: the frame
# writer's small frames and every crash input found).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_frame_reader SOURCES fuzz/rpc_frame_reader.cc DEPS kova-rpc
    CORPUS fuzz/corpus/rpc_frame_reader)
elseif(KOVA_BUILD_TESTS)
  # Until the fuzz helper is in: replay the corpus through the entry point in every ctest run.
  kova_add_test(NAME rpc_frame_reader_corpus_test
    SOURCES fuzz/rpc_frame_reader.cc tests/fuzz_corpus_replay_test.cpp DEPS kova-rpc)
  target_compile_definitions(rpc_frame_reader_corpus_test PRIVATE
    KOVA_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/rpc_frame_reader")
endif()

# Fuzz target of one call's receive path and local operations (seed corpus in
# fuzz/corpus/rpc_call_receive/). The fuzz build has no test helpers, so the call doubles are
# compiled in here and the test messages come from kova-test-messages (built for it too).
set(rpc_call_receive_sources fuzz/rpc_call_receive.cc
  ${PROJECT_SOURCE_DIR}/testing/rpc/recording_call_channel.cpp ${PROJECT_SOURCE_DIR}/testing/rpc/call_doubles.cpp)
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_call_receive SOURCES ${rpc_call_receive_sources} DEPS kova-rpc kova-test-messages
    CORPUS fuzz/corpus/rpc_call_receive)
elseif(KOVA_BUILD_TESTS)
  kova_add_test(NAME rpc_call_receive_corpus_test
    SOURCES ${rpc_call_receive_sources} tests/fuzz_corpus_replay_test.cpp DEPS kova-rpc kova-test-messages)
  target_compile_definitions(rpc_call_receive_corpus_test PRIVATE
    KOVA_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/rpc_call_receive")
endif()

# The RPC connection over one net connection: lifecycle, sending, negotiation, the read loop,
# stream dispatch and forwarding, with the interfaces of the channels, transport and forwarders
# it holds.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_connection.cpp rpc_connection_send.cpp rpc_connection_negotiation.cpp rpc_connection_read.cpp
          rpc_connection_dispatch.cpp rpc_connection_forwarding.cpp channel_container.cpp flowcontrol.cpp
          remote_net_endpoint_id.cpp rpc_version.cpp asio_kova_rpc_provider.cpp
  PUBLIC_HEADERS rpc_connection.h channel_container.h channel_factory.h transport.h rpc_stream_forwarder.h
                 remote_service_manager.h kova_rpc_connection_watcher.h asio_kova_rpc_provider.h flowcontrol.h
                 remote_net_endpoint_id.h rpc_version.h
  DEPS kova-net kova-crypto kova-metrics kova-proto-rpc)

kova_add_test(NAME rpc_connection_lifecycle_test SOURCES tests/rpc_connection_lifecycle_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_negotiation_test SOURCES tests/rpc_connection_negotiation_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
if(TARGET rpc_connection_negotiation_test)
  target_compile_definitions(rpc_connection_negotiation_test PRIVATE
    KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOVA_PYTHON_MODULES="${PROJECT_BINARY_DIR}/generated/python")
  add_dependencies(rpc_connection_negotiation_test kova-proto-rpc-python kova-proto-core-python kova-proto-net-python)
endif()
kova_add_test(NAME rpc_connection_read_test SOURCES tests/rpc_connection_read_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_buffered_read_test SOURCES tests/rpc_connection_buffered_read_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_dispatch_test SOURCES tests/rpc_connection_dispatch_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
# Fuzz target of the connection's read loop (seeds in fuzz/corpus/rpc_connection_reader/:
# what a peer sends in the harness scenarios).
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME rpc_connection_reader SOURCES fuzz/rpc_connection_reader.cc
    DEPS kova-rpc kova-support-rpc kova-support-net CORPUS fuzz/corpus/rpc_connection_reader)
endif()
kova_add_test(NAME rpc_connection_forwarding_test SOURCES tests/rpc_connection_forwarding_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_watcher_test SOURCES tests/rpc_connection_watcher_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_concurrency_test SOURCES tests/rpc_connection_concurrency_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net LABELS tsan)
kova_add_test(NAME rpc_connection_interop_test SOURCES tests/rpc_connection_interop_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_send_test SOURCES tests/rpc_connection_send_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_connection_seed_test SOURCES tests/rpc_connection_seed_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)

# The RPC transport: the connection table and acquisition, registration and shutdown, listening
# and peer settings, the remote-service manager's bookkeeping, the enumerators.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_transport.cpp rpc_transport_registration.cpp rpc_transport_listen.cpp
          rpc_transport_remote_services.cpp
  PUBLIC_HEADERS rpc_transport.h rpc_transport_remote_services.h
  DEPS Boost::thread)
kova_add_test(NAME rpc_transport_test SOURCES tests/rpc_transport_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_transport_announcement_test SOURCES tests/rpc_transport_announcement_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)
kova_add_test(NAME rpc_transport_concurrency_test SOURCES tests/rpc_transport_concurrency_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net LABELS tsan)
kova_add_test(NAME rpc_transport_fault_test SOURCES tests/rpc_transport_fault_test.cpp
  DEPS kova-rpc kova-testing-rpc kova-testing-net)

# The health-agent link: frames, the socket with its connect schedule and receiver, the agent
# connection base, acknowledged sends and the event registry.
kova_library_sources(TARGET kova-pmclient
  SOURCES reconnect_policy.cpp mev_pm_client_call_observer.cpp mev_pm_client_ack_pending_queue.cpp
          mev_pm_client_connection.cpp mev_pm_client_socket.cpp mev_pm_client_registry_factory.cpp
          detail/mev_frame.cpp detail/log_throttle.cpp detail/agent_message.cpp detail/dispatcher_teardown.cpp
  PUBLIC_HEADERS mev_pm_client_rc.h reconnect_policy.h mev_pm_client_call_observer.h
                 mev_pm_client_ack_pending_queue.h mev_pm_client_connection.h mev_pm_client_socket.h
                 mev_pm_client_registry_factory.h
  DEPS kova-common)
kova_add_test(NAME mev_frame_test SOURCES tests/mev_frame_test.cpp DEPS kova-pmclient kova-testing-mev)
kova_add_test(NAME mev_link_test SOURCES tests/mev_link_test.cpp DEPS kova-pmclient kova-testing-mev
  LABELS tsan TIMEOUT 600)
kova_add_test(NAME mev_ack_timeout_test SOURCES tests/mev_ack_timeout_test.cpp DEPS kova-pmclient kova-testing-mev
  LABELS slow tsan TIMEOUT 300)
kova_add_test(NAME mev_registry_test SOURCES tests/mev_registry_test.cpp DEPS kova-pmclient kova-testing)
# The independent Python agent needs the generated Python modules of the messages.
kova_add_test(NAME mev_python_agent_test SOURCES tests/mev_python_agent_test.cpp
  DEPS kova-pmclient kova-testing-mev)
if(TARGET mev_python_agent_test)
  add_dependencies(mev_python_agent_test kova-proto-mev-python kova-proto-core-python)
  target_compile_definitions(mev_python_agent_test PRIVATE
    KOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOVA_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()

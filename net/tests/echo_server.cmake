kova_add_test(NAME net_echo_server_test SOURCES tests/echo_server_test.cpp DEPS kova-testing-net)

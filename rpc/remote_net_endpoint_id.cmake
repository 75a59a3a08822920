# Stub endpoints and the recognition of remote net endpoint ids (the functions are compiled
# with the connection, which registers such ids).
kova_add_test(NAME rpc_remote_net_endpoint_id_test SOURCES tests/remote_net_endpoint_id_test.cpp DEPS kova-rpc)

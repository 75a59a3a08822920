# The abstract connection and the values that describe one.
kova_library_sources(TARGET kova-net SOURCES connection.cpp PUBLIC_HEADERS connection.h)
kova_add_test(NAME net_connection_test SOURCES tests/connection_test.cpp DEPS kova-net kova-testing-net)

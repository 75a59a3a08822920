# The "kova.net" error category.
kova_library_sources(TARGET kova-net SOURCES error.cpp PUBLIC_HEADERS error.h DEPS Boost::system)
kova_add_test(NAME net_error_test SOURCES tests/error_test.cpp DEPS kova-net)

kova_library_sources(TARGET kova-net
  SOURCES callback_count.cpp acceptor_options.cpp
  PUBLIC_HEADERS callback_count.h acceptor_options.h)
kova_add_test(NAME net_callback_count_test SOURCES tests/callback_count_test.cpp DEPS kova-net LABELS tsan)

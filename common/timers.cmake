# Timers (one-shot and fixed-rate, over asio or never firing).
kova_library_sources(TARGET kova-common
  SOURCES timer.cpp detail/asio_timer.cpp not_reached.cpp
  PUBLIC_HEADERS timer.h not_reached.h
  DEPS Boost::thread)
kova_add_test(NAME common_timer_test SOURCES tests/timer_test.cpp DEPS kova-common kova-testing-common
  LABELS tsan TIMEOUT 120)
kova_add_test(NAME common_timer_id_test SOURCES tests/timer_id_test.cpp DEPS kova-common)
kova_add_test(NAME common_manual_timer_factory_test SOURCES tests/manual_timer_factory_test.cpp
  DEPS kova-common kova-testing-common)

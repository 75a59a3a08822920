# Health event types and the message builders.
kova_library_sources(TARGET kova-pmclient
  SOURCES mev_event_type.cpp mev_builders.cpp
  PUBLIC_HEADERS mev_event_type.h mev_builders.h notification.h
  DEPS kova-common kova-proto-mev)
kova_add_test(NAME mev_messages_test SOURCES tests/mev_messages_test.cpp DEPS kova-pmclient)
kova_add_test(NAME mev_event_table_test SOURCES tests/mev_event_table_test.cpp DEPS kova-pmclient LABELS tsan)

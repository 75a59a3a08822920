# The SmartNIC demux mirror of libkova-sndemux. It prints identifiers with the profile manager's
# helper, compiled in here with hidden visibility so that the two libraries never share it.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/../upm/uuid_format.cpp
  PROPERTIES COMPILE_OPTIONS "-fvisibility=hidden")
kova_library_sources(TARGET kova-sndemux
  SOURCES sn_demux.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../upm/uuid_format.cpp
  PUBLIC_HEADERS sn_demux.h
  DEPS kova-tarkdb kova-proto-tarkdb Boost::headers
  PRIVATE_DEPS kova-common kova-proto-core)

kova_add_test(NAME smartnic_sn_demux_test SOURCES tests/sn_demux_test.cpp
  DEPS kova-sndemux kova-testing-upm kova-testing-tarkdb)

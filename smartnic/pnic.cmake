# Pnic lookups of libkova-sndemux (SNPnic); the murvet readers are compiled into libkova-snops too.
kova_library_sources(TARGET kova-sndemux
  SOURCES sn_pnic.cpp detail/murvet_reader.cpp
  PUBLIC_HEADERS sn_pnic.h
  PRIVATE_DEPS kova-zantuser Boost::iostreams Boost::headers)
kova_add_test(NAME smartnic_sn_pnic_test SOURCES tests/sn_pnic_test.cpp DEPS kova-sndemux)

# Pnic mapping of libkova-snops (SNOps). Its tests link the logging library into the executable,
# as a process that loads libkova-snops has it.
kova_library_sources(TARGET kova-snops
  SOURCES sn_ops.cpp detail/murvet_reader.cpp
  PUBLIC_HEADERS sn_ops.h
  PRIVATE_DEPS kova-zantuser Boost::iostreams Boost::headers)
kova_add_test(NAME smartnic_sn_ops_test SOURCES tests/sn_ops_test.cpp DEPS kova-snops kova-core)

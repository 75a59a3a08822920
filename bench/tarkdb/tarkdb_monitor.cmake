# Monitor delivery of the configuration database client against the fake server, beside a plain
# observer on the generated Monitor stub; ConfigureMonitor of 1000 statements beside building
# and serialising the request; the time from the server's start to CONNECTED.
if(TARGET kova-support-tarkdb)
  kova_add_benchmark(NAME tarkdb_monitor_bench SOURCES tarkdb/tarkdb_monitor_bench.cpp
    DEPS kova-tarkdb kova-support-tarkdb kova-support)
endif()

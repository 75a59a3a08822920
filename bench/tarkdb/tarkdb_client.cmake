# The configuration database client against the fake server: modifications per second through
# the modify queue beside one AsyncBatchCall per modification on the generated stub, and the
# Get round trip through the client beside the generated stub's Get over the same connection.
if(TARGET kova-support-tarkdb)
  kova_add_benchmark(NAME tarkdb_client_bench SOURCES tarkdb/tarkdb_client_bench.cpp
    DEPS kova-tarkdb kova-support-tarkdb)
endif()

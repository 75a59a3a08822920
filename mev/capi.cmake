# The C interface: the 30 functions of mev_pm_client.h (declared with the library in
# CMakeLists.txt), the adapters and tables of C collectors and event callbacks, and the packed
# struct conversion of the records C callers hand over.
kova_library_sources(TARGET kova-pmclient
  SOURCES mev_pm_client.cpp mev_pm_client_cb_wrapper.cpp pb_convertor.cpp
  PUBLIC_HEADERS mev_pm_client_cb_wrapper.h pb_convertor.h
  DEPS kova-common)

# Provisional connection base headers (replaced by the connection base's own fragment).
kova_library_sources(TARGET kova-rpc
  PUBLIC_HEADERS connection.h connection_info.h rpc_channel.h)

# The call vocabulary: methods, call shapes, the call and consumer interfaces, the generated
# server side, the abstract channel and the channel side a call hands its work to.
kova_library_sources(TARGET kova-rpc
  SOURCES rpc_method.cpp
  PUBLIC_HEADERS rpc_method.h call.h call_api.h service.h rpc_channel.h detail/call_channel.h)

# Stub base of generated stubs, the generated server half (method descriptions and handlers),
# and the plugin's pairs of the packages whose services libkova-rpc implements or calls
# (rpc: RpcCliService; net: NetProxy), compiled in so no stub library sits below it.
kova_generate_stubs(kova_rpc_stub_files PROTOS ostrim/kova/rpc.proto ostrim/kova/net.proto)
set(kova_rpc_stub_headers ${kova_rpc_stub_files})
list(FILTER kova_rpc_stub_headers INCLUDE REGEX "\\.h$")
set(kova_rpc_stub_sources ${kova_rpc_stub_files})
list(FILTER kova_rpc_stub_sources INCLUDE REGEX "\\.cc$")
target_sources(kova-rpc PRIVATE ${kova_rpc_stub_sources})
# The build tree lies inside the source tree, so these cannot join the library's header file
# set; they install beside the message headers they include.
foreach(header IN LISTS kova_rpc_stub_headers)
  file(RELATIVE_PATH relative ${KOVA_GENERATED_DIR} ${header})
  get_filename_component(relative_dir ${relative} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova/${relative_dir})
endforeach()
kova_library_sources(TARGET kova-rpc
  SOURCES stub_base.cpp
  PUBLIC_HEADERS stub_base.h server_method_handler.h
  DEPS kova-net kova-proto-rpc kova-proto-net Boost::thread)
kova_add_test(NAME rpc_generated_service_test SOURCES tests/generated_service_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)
kova_add_test(NAME rpc_stub_base_test SOURCES tests/stub_base_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc)
kova_add_test(NAME rpc_stub_base_concurrency_test SOURCES tests/stub_base_concurrency_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc LABELS tsan)
kova_add_test(NAME rpc_generated_dispatch_test SOURCES tests/generated_dispatch_test.cpp
  DEPS kova-rpc kova-test-stubs kova-testing-rpc kova-testing-net)

# Protocol message libraries: one shared library of protoc's C++ output per protocol package.
#
# kova_add_proto_library(NAME kova-proto-<package> PROTOS <file.proto>...
#                        [DEPS <kova-proto-x>...]
#                        [STUBS kova-stub-<package> [STUB_DEPS ...]])
#
#   PROTOS are paths below ${PROJECT_SOURCE_DIR}/proto (the import root), for instance
#   ostrim/kova/rpc.proto; code is generated into ${PROJECT_BINARY_DIR}/generated, so it is
#   included as "ostrim/kova/rpc.pb.h", and installed under include/kova/ostrim/kova/.
#   DEPS are the message libraries whose files these import; they are the library's layering
#   row: it may link only those. Python modules of the same files go to
#   ${PROJECT_BINARY_DIR}/generated/python for the tests. The .proto files install beside the
#   headers (include/kova/ostrim/kova/rpc.proto).
#
#   STUBS: protoc runs the project's plugin (tools/protoc-gen-kova) over the same files and its
#   output (<file>.kova.pb.h / .kova.pb.cc: services, method records, stubs) becomes a second
#   shared library of that name, linking kova-rpc, this message library and STUB_DEPS. A stub
#   library sits above libkova-rpc, so it has its own row KOVA_ALLOWED_kova-stub-<package> in
#   the layering table of KovaHelpers.cmake. Message libraries never hold plugin output.
#   Packages whose services libkova-rpc itself implements or calls compile their pairs into
#   libkova-rpc instead, through kova_generate_stubs.
#
# kova_generate_stubs(<out var> PROTOS <file.proto>...)
#   The plugin's pairs for these files: one custom command per file, depending on every .proto
#   of the import root, protoc and the plugin, so a rebuilt plugin regenerates every pair.
#   Sets <out var> to the generated headers and sources.
#
# Each .proto belongs to exactly one library: protobuf aborts a process in which one file
# registers twice, so a second claim is refused at configure time.

set(KOVA_PROTO_ROOT ${PROJECT_SOURCE_DIR}/proto)
set(KOVA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# The layering row of a message library: kova_check_layering reads it from this global property.
function(kova_set_proto_row name)
  set_property(GLOBAL PROPERTY KOVA_PROTO_ROW_${name} "${ARGN}")
  set_property(GLOBAL PROPERTY KOVA_PROTO_ROW_DEFINED_${name} TRUE)
endfunction()

function(_kova_claim_protos name)
  foreach(proto IN LISTS ARGN)
    get_property(owner GLOBAL PROPERTY KOVA_PROTO_OWNER_${proto})
    if(owner)
      message(FATAL_ERROR "kova_add_proto_library: ${proto} already belongs to ${owner} (wanted by ${name})")
    endif()
    set_property(GLOBAL PROPERTY KOVA_PROTO_OWNER_${proto} ${name})
  endforeach()
endfunction()

# _kova_proto_generate(<out var> <language> <extensions> [PLUGIN <name=path>] PROTOS ...)
function(_kova_proto_generate out language)
  cmake_parse_arguments(ARG "" "PLUGIN" "EXTENSIONS;PROTOS" ${ARGN})
  set(outputs "")
  set(plugin_args "")
  set(plugin_deps "")
  set(out_dir ${KOVA_GENERATED_DIR})
  if(language STREQUAL "python")
    set(out_dir ${KOVA_GENERATED_DIR}/python)
  endif()
  if(ARG_PLUGIN)
    string(REGEX REPLACE "=.*" "" plugin_name "${ARG_PLUGIN}")
    string(REGEX REPLACE "^[^=]*=" "" plugin_target "${ARG_PLUGIN}")
    set(plugin_args --plugin=protoc-gen-${plugin_name}=$<TARGET_FILE:${plugin_target}>)
    set(plugin_deps ${plugin_target})
  endif()
  # Every file of the import root is a dependency: an edited import regenerates its users.
  file(GLOB_RECURSE all_protos CONFIGURE_DEPENDS ${KOVA_PROTO_ROOT}/*.proto)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(base ${proto} NAME_WLE)
    set(base_out ${out_dir}/${dir}/${base})
    set(files "")
    foreach(ext IN LISTS ARG_EXTENSIONS)
      list(APPEND files ${base_out}${ext})
    endforeach()
    add_custom_command(
      OUTPUT ${files}
      COMMAND protobuf::protoc --${language}_out=${out_dir} ${plugin_args}
              -I ${KOVA_PROTO_ROOT} ${KOVA_PROTO_ROOT}/${proto}
      DEPENDS ${all_protos} protobuf::protoc ${plugin_deps}
      COMMENT "protoc (${language}) ${proto}"
      VERBATIM)
    list(APPEND outputs ${files})
  endforeach()
  set_source_files_properties(${outputs} PROPERTIES GENERATED TRUE)
  set(${out} ${outputs} PARENT_SCOPE)
endfunction()

set(KOVA_STUB_EXTENSIONS .kova.pb.h .kova.pb.cc)

function(kova_generate_stubs out)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  _kova_proto_generate(files kova PLUGIN kova=protoc-gen-kova
    EXTENSIONS ${KOVA_STUB_EXTENSIONS} PROTOS ${ARG_PROTOS})
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(kova_add_proto_library)
  cmake_parse_arguments(ARG "" "NAME;STUBS"
    "PROTOS;DEPS;STUB_DEPS" ${ARGN})
  if(NOT ARG_NAME MATCHES "^kova-proto-")
    message(FATAL_ERROR "kova_add_proto_library: '${ARG_NAME}' must be named kova-proto-<package>")
  endif()
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "kova_add_proto_library: ${ARG_NAME} lists no PROTOS")
  endif()
  kova_set_proto_row(${ARG_NAME} ${ARG_DEPS})
  kova_check_layering(${ARG_NAME} ${ARG_DEPS})
  _kova_claim_protos(${ARG_NAME} ${ARG_PROTOS})
  file(MAKE_DIRECTORY ${KOVA_GENERATED_DIR}/python)

  _kova_proto_generate(cpp_files cpp EXTENSIONS .pb.h .pb.cc PROTOS ${ARG_PROTOS})
  # Beside the headers, so the package's users import them as the tree does (kovaStubs.cmake).
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(dir ${proto} DIRECTORY)
    install(FILES ${KOVA_PROTO_ROOT}/${proto} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova/${dir})
  endforeach()
  _kova_proto_generate(py_files python EXTENSIONS _pb2.py PROTOS ${ARG_PROTOS})
  add_custom_target(${ARG_NAME}-python ALL DEPENDS ${py_files})

  set(headers ${cpp_files})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  set(sources ${cpp_files})
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  _kova_add_generated_library(${ARG_NAME} "${sources}" "${headers}"
    protobuf::libprotobuf ${ARG_DEPS})

  if(ARG_STUBS)
    if(NOT ARG_STUBS MATCHES "^kova-stub-")
      message(FATAL_ERROR "kova_add_proto_library: stub library '${ARG_STUBS}' must be named kova-stub-<package>")
    endif()
    kova_check_layering(${ARG_STUBS} kova-rpc ${ARG_NAME} ${ARG_STUB_DEPS})
    kova_generate_stubs(stub_files PROTOS ${ARG_PROTOS})
    set(stub_headers ${stub_files})
    list(FILTER stub_headers INCLUDE REGEX "\\.h$")
    set(stub_sources ${stub_files})
    list(FILTER stub_sources INCLUDE REGEX "\\.cc$")
    _kova_add_generated_library(${ARG_STUBS} "${stub_sources}" "${stub_headers}"
      kova-rpc ${ARG_NAME} ${ARG_STUB_DEPS})
  endif()
endfunction()

# A shared library of generated code: headers installed from the generated tree, exported in
# the kova package, a pkg-config file requiring protobuf and the kova libraries it links.
function(_kova_add_generated_library name sources headers)
  string(REGEX REPLACE "^kova-" "" export_name "${name}")
  add_library(${name} SHARED ${sources})
  add_library(kova::${export_name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET default
    # Installed libraries find the kova libraries they link beside themselves, so a consumer
    # of an installed tree outside the system paths resolves libkova-rpc -> libkova-common.
    INSTALL_RPATH "$ORIGIN")
  # protoc's code is not ours: its warnings are not ours to fix. The plugin's (kova-stub-*) is,
  # and compiles with the project's warnings.
  if(NOT name MATCHES "^kova-stub-")
    target_compile_options(${name} PRIVATE -w)
  endif()
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${KOVA_GENERATED_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kova>)
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${KOVA_GENERATED_DIR} FILES ${headers})
  target_link_libraries(${name} PUBLIC ${ARGN})
  if(name MATCHES "^kova-stub-")
    set_target_properties(${name} PROPERTIES KOVA_PACKAGE_DEPS "Protobuf;Boost")
  else()
    set_target_properties(${name} PROPERTIES KOVA_PACKAGE_DEPS Protobuf)  # for the package config
  endif()
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${name} EXPORT kovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kova)

  set(requires protobuf)
  foreach(dep IN LISTS ARGN)
    string(REGEX REPLACE "^kova::" "kova-" dep_name "${dep}")
    if(dep_name MATCHES "^kova-")
      list(APPEND requires ${dep_name})
    endif()
  endforeach()
  list(JOIN requires ", " KOVA_PC_REQUIRES)
  set(KOVA_PC_NAME ${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kova.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(libs ${KOVA_LIBRARIES} ${name})
  set(KOVA_LIBRARIES "${libs}" CACHE INTERNAL "deliverables defined so far")
endfunction()

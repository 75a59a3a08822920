# Stubs and services of a user's own protocol files, for projects built on the installed
# package (included by kovaConfig.cmake).
#
# kova_add_stub_library(<name> PROTOS <file.proto>... [PROTO_ROOT <dir>] [DEPS <target>...]
#                       [STATIC])
#   protoc's C++ messages and protoc-gen-kova's services, method records and stubs of the PROTOS
#   (paths below PROTO_ROOT, by default the calling directory) compiled into one library <name>
#   (shared unless STATIC) that links kova::rpc, protobuf and DEPS. Its headers are generated
#   below ${CMAKE_CURRENT_BINARY_DIR}/<name>-generated and included by the file's path below
#   PROTO_ROOT: "greeter/greeter.pb.h", "greeter/greeter.kova.pb.h". The files may import the
#   package's own (import "ostrim/kova/core.proto"); name in DEPS the message libraries of the
#   imports that kova::rpc does not link already (kova::proto-tarkdb, ...).
#   A file outside PROTO_ROOT, or no PROTOS, is a configure error.

if(NOT TARGET protobuf::protoc OR NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf 3.21 REQUIRED)
endif()

function(kova_add_stub_library name)
  cmake_parse_arguments(ARG "STATIC" "PROTO_ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "kova_add_stub_library: ${name} lists no PROTOS")
  endif()
  if(NOT ARG_PROTO_ROOT)
    set(ARG_PROTO_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(root "${ARG_PROTO_ROOT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-generated)
  file(GLOB_RECURSE imports ${KOVA_PROTO_IMPORT_DIR}/*.proto)
  set(sources "")
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(path "${proto}" ABSOLUTE BASE_DIR ${root})
    file(RELATIVE_PATH relative ${root} ${path})
    if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
      message(FATAL_ERROR "kova_add_stub_library: ${proto} is not below ${root}")
    endif()
    get_filename_component(dir "${relative}" DIRECTORY)
    get_filename_component(base "${relative}" NAME_WLE)
    set(stem ${out}/${dir}/${base})
    if(NOT dir)
      set(stem ${out}/${base})
    endif()
    add_custom_command(
      OUTPUT ${stem}.pb.h ${stem}.pb.cc ${stem}.kova.pb.h ${stem}.kova.pb.cc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc --cpp_out=${out} --kova_out=${out}
              --plugin=protoc-gen-kova=$<TARGET_FILE:kova::protoc-gen-kova>
              -I ${root} -I ${KOVA_PROTO_IMPORT_DIR} ${path}
      DEPENDS ${path} ${imports} protobuf::protoc kova::protoc-gen-kova
      COMMENT "protoc (kova stubs) ${relative}"
      VERBATIM)
    list(APPEND sources ${stem}.pb.cc ${stem}.kova.pb.cc)
  endforeach()
  if(ARG_STATIC)
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${name} SHARED ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${out})
  target_compile_features(${name} PUBLIC cxx_std_17)
  target_link_libraries(${name} PUBLIC kova::rpc protobuf::libprotobuf ${ARG_DEPS})
endfunction()

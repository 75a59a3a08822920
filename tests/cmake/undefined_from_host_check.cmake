# ctest: the one library marked UNDEFINED_FROM_HOST (libkova-snops) needs no libkova-core and
# leaves only the logger's symbols undefined; every other deliverable resolves all its symbols
# from the libraries it needs.
# -DHOST_LIB=<file> -DOTHER_LIBS=<file;file...> -DREADELF=<readelf> -DNM=<nm>
execute_process(COMMAND ${READELF} -d ${HOST_LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${HOST_LIB} failed")
endif()
if(dynamic MATCHES "NEEDED[^\n]*libkova-core")
  message(FATAL_ERROR "${HOST_LIB} needs libkova-core:\n${dynamic}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only -C ${HOST_LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
string(REGEX MATCHALL "[^\n]*kova::[^\n]*" kova_undefined "${undefined}")
if(NOT kova_undefined)
  message(FATAL_ERROR "${HOST_LIB} leaves no kova symbol undefined; does it link the logger?")
endif()
foreach(line IN LISTS kova_undefined)
  if(NOT line MATCHES "U kova::Logger::")
    message(FATAL_ERROR "${HOST_LIB} leaves a kova symbol other than the logger's undefined: ${line}")
  endif()
endforeach()

# ldd -r reports what stays unresolved once the needed libraries are loaded: the host-bound
# library shows its logger symbols (proving the method), the others show nothing.
execute_process(COMMAND ldd -r ${HOST_LIB} OUTPUT_VARIABLE report ERROR_VARIABLE report_err)
if(NOT "${report}${report_err}" MATCHES "undefined symbol: _ZN4kova6Logger")
  message(FATAL_ERROR "ldd -r does not show the logger symbols undefined in ${HOST_LIB}")
endif()
foreach(lib IN LISTS OTHER_LIBS)
  execute_process(COMMAND ldd -r ${lib} OUTPUT_VARIABLE report ERROR_VARIABLE report_err)
  if("${report}${report_err}" MATCHES "undefined symbol")
    message(FATAL_ERROR "${lib} has undefined symbols:\n${report}${report_err}")
  endif()
endforeach()
list(LENGTH OTHER_LIBS count)
message(STATUS "checked ${HOST_LIB} and ${count} other libraries")

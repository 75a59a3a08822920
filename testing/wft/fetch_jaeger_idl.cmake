# Test set-up: fetches the Jaeger IDL (jaeger.thrift, agent.thrift and the zipkincore.thrift
# that agent.thrift includes) from the npm package jaeger-client@3.19.0 and compiles it for
# Python, so the span sink decodes with code made independently of the exporters.
# Run as: cmake -DOUT=<dir> -P fetch_jaeger_idl.cmake. Cached: a finished OUT is kept. Data
# only; nothing of it is committed. A failed fetch is an error (the tests needing it fail).
if(EXISTS ${OUT}/gen-py/agent/Agent.py AND EXISTS ${OUT}/gen-py/jaeger/ttypes.py)
  return()
endif()
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/pack)
execute_process(COMMAND npm pack jaeger-client@3.19.0 --pack-destination ${OUT}/pack
  WORKING_DIRECTORY ${OUT}/pack RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
file(GLOB tarball ${OUT}/pack/jaeger-client-3.19.0.tgz)
if(NOT rc EQUAL 0 OR NOT tarball)
  message(FATAL_ERROR "npm pack jaeger-client@3.19.0 failed (${rc})")
endif()
# The generated code runs in the tests, so the package must be the one published.
file(SHA1 ${tarball} sha1)
if(NOT sha1 STREQUAL "9b5bd818ebd24e818616ee0f5cffe1722a53ae6e")
  message(FATAL_ERROR "jaeger-client-3.19.0.tgz has SHA-1 ${sha1}, not the published one")
endif()
set(idl package/dist/src/jaeger-idl/thrift)
execute_process(COMMAND tar -xzf ${tarball} -C ${OUT}/pack
    ${idl}/jaeger.thrift ${idl}/agent.thrift ${idl}/zipkincore.thrift
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "extracting the IDL from ${tarball} failed")
endif()
file(MAKE_DIRECTORY ${OUT}/gen-py)
foreach(name jaeger zipkincore agent)
  execute_process(COMMAND thrift --gen py -I ${OUT}/pack/${idl} -out ${OUT}/gen-py ${OUT}/pack/${idl}/${name}.thrift
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "thrift --gen py ${name}.thrift failed")
  endif()
endforeach()

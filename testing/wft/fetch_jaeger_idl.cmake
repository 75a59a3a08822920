# Set-up of the span sink's decoder: fetches the Jaeger IDL (jaeger.thrift, agent.thrift and the
# zipkincore.thrift that agent.thrift includes) from the npm package jaeger-client@3.19.0 and
# compiles it for Python, so the span sink decodes with code made independently of the
# exporters. scripts/install-deps.sh runs it; the tests only read the result.
#   cmake -DOUT=<dir> [-DCHECK_ONLY=ON] -P fetch_jaeger_idl.cmake
# A finished OUT is kept (nothing is fetched again); CHECK_ONLY never fetches and fails when OUT
# is not finished. The fetch is built in a directory of its own and renamed to OUT when
# complete, so a failed or concurrent run never leaves a half-made OUT. Data only; nothing of it
# is committed. A failed fetch is an error.
if(EXISTS ${OUT}/gen-py/agent/Agent.py AND EXISTS ${OUT}/gen-py/jaeger/ttypes.py)
  return()
endif()
if(CHECK_ONLY)
  message(FATAL_ERROR "${OUT} holds no decoder generated from the Jaeger IDL; "
    "scripts/install-deps.sh (run by scripts/setup.sh and scripts/test.sh) fetches it")
endif()
string(RANDOM LENGTH 8 tag)
set(work ${OUT}.partial-${tag})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/pack)
execute_process(COMMAND npm pack jaeger-client@3.19.0 --pack-destination ${work}/pack
  WORKING_DIRECTORY ${work}/pack RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
file(GLOB tarball ${work}/pack/jaeger-client-3.19.0.tgz)
if(NOT rc EQUAL 0 OR NOT tarball)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "npm pack jaeger-client@3.19.0 failed (${rc})")
endif()
# The generated code runs in the tests, so the package must be the one published.
file(SHA1 ${tarball} sha1)
if(NOT sha1 STREQUAL "9b5bd818ebd24e818616ee0f5cffe1722a53ae6e")
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "jaeger-client-3.19.0.tgz has SHA-1 ${sha1}, not the published one")
endif()
set(idl package/dist/src/jaeger-idl/thrift)
execute_process(COMMAND tar -xzf ${tarball} -C ${work}/pack
    ${idl}/jaeger.thrift ${idl}/agent.thrift ${idl}/zipkincore.thrift
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "extracting the IDL from ${tarball} failed")
endif()
file(MAKE_DIRECTORY ${work}/gen-py)
foreach(name jaeger zipkincore agent)
  execute_process(COMMAND thrift --gen py -I ${work}/pack/${idl} -out ${work}/gen-py ${work}/pack/${idl}/${name}.thrift
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "thrift --gen py ${name}.thrift failed")
  endif()
endforeach()
# Another run may have finished first; its result is as good as this one.
if(EXISTS ${OUT}/gen-py/agent/Agent.py AND EXISTS ${OUT}/gen-py/jaeger/ttypes.py)
  file(REMOVE_RECURSE ${work})
  return()
endif()
file(REMOVE_RECURSE ${OUT})
file(RENAME ${work} ${OUT})

# Fuzz target of libkova-profiling's one reader of outside text, TCMALLOC_SAMPLE_PARAMETER (seed
# corpus in fuzz/corpus/sample_parameter/). It compiles the reader alone, without tcmalloc, so it
# also runs in the sanitizer and fuzz builds that leave the library out.
if(COMMAND kova_add_fuzz_target)
  kova_add_fuzz_target(NAME profiling_sample_parameter_fuzz
    SOURCES fuzz/sample_parameter_fuzz.cpp detail/sample_parameter.cpp DEPS kova-support
    CORPUS fuzz/corpus/sample_parameter)
endif()

# Process profiling against its baselines: a CPU-bound loop with the CPU profiler cycling files
# every second against the same loop unprofiled, and a heap dump of a 100 MiB sampled heap
# against fetching the heap sample into a string alone. tcmalloc goes first on the link line so
# it is the binary's allocator (the sanitizer builds, which have no benchmarks, skip the library).
if(TARGET kova-profiling)
  pkg_check_modules(PROFILING_BENCH_TCMALLOC REQUIRED libtcmalloc)
  kova_add_benchmark(NAME profiling_bench SOURCES profiling/profiling_bench.cpp
    DEPS ${PROFILING_BENCH_TCMALLOC_LINK_LIBRARIES} kova-profiling kova-support-common kova-support)
endif()

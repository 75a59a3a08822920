// For fuzz entry points: a property the input broke ends the run like a crash, so libFuzzer
// keeps the input and the replay driver fails its test. Kept free of GoogleTest, which the
// fuzz build does not build.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KOVA_FUZZ_CHECK(condition)                                                         \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

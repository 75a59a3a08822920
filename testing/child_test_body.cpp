/*
 * Reduces a test body's outcome, an exception or a recorded GoogleTest failure, to one exit code.
 */
#include "testing/child_test_body.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace kova {
namespace testing {

void RunTestBodyAndExit(const std::function<void()>& body) {
  int code = 0;
  try {
    body();
  } catch (const std::exception& e) {
    fprintf(stderr, "body threw: %s\n", e.what());
    code = 1;
  } catch (...) {
    fprintf(stderr, "body threw a non-standard exception\n");
    code = 1;
  }
  // EXPECT failures do not throw, so body can return normally despite them.
  if (::testing::Test::HasFailure()) code = 1;
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

}  // namespace testing
}  // namespace kova

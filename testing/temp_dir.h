// Test helper: TempDir (testing/temp_dir_core.h) and a fixture giving each test its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir_core.h"

namespace kova {
namespace testing {

// Fixture giving each test its own TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return temp_.path(); }
  std::string File(const std::string& name) const { return temp_.File(name); }

 private:
  TempDir temp_;
};

}  // namespace testing
}  // namespace kova

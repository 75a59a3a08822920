#include "net/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace net {
namespace {

TEST(NetErrorCategory, NameAndMessages) {
  const auto& category = error::get_category();
  EXPECT_STREQ(category.name(), "kova.net");

  struct Case {
    int value;
    const char* message;
  };
  const Case cases[] = {
      {0, "Success"},         {1, "Unknown"},         {2, "Timed out"},       {3, "Shut down"},
      {-1, "kova.net error"}, {4, "kova.net error"},  {7, "kova.net error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(category.message(c.value), c.message) << "value " << c.value;
  }
}

TEST(NetErrorCategory, CodesFromEnumAndComparison) {
  const boost::system::error_code made = error::make_error_code(error::ShutDown);
  EXPECT_EQ(made, boost::system::error_code(3, error::get_category()));
  EXPECT_EQ(made.message(), "Shut down");

  // Implicit conversion through is_error_code_enum, and comparison with the enum value.
  boost::system::error_code implicit = error::TimedOut;
  EXPECT_EQ(implicit.value(), 2);
  EXPECT_TRUE(made == error::ShutDown);
  EXPECT_FALSE(implicit == error::ShutDown);

  // Same value, other category: not equal.
  EXPECT_NE(boost::system::error_code(3, boost::system::generic_category()), made);
}

TEST(NetErrorCategory, OneInstanceAcrossLibraryAndExecutable) {
  // The code made inside libkova-net refers to the very object the test sees.
  EXPECT_EQ(&error::make_error_code(error::Unknown).category(), &error::get_category());
}

}  // namespace
}  // namespace net
}  // namespace kova

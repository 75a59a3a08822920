/*
 * Checks a result type that holds a value, an error code or a stored exception. get_impl() returns
 * the value or throws the failure, while error_code() and error_message() describe it without
 * throwing. The last two tests convert between result types, which must carry failures over
 * unchanged.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/exception_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace kova {
namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

const boost::system::error_code kNoEntry(2, boost::system::generic_category());

// Catches runtime_error and what derives from it; another exception type passes through and fails
// the calling test.
std::string ThrownText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(ResultTest, ValueAccessors) {
  result<int> value(7);
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(value.get_impl(), 7);
  value.get_impl() = 8;
  EXPECT_EQ(value.get_impl(), 8);
  EXPECT_FALSE(value.error_code());
  EXPECT_EQ(value.error_message(), "");
}

TEST(ResultTest, ErrorCodeIsThrownWithCategoryValueAndMessage) {
  const result<int> failed(kNoEntry);
  EXPECT_TRUE(failed.has_error_code());
  EXPECT_EQ(ThrownText([&] { failed.get_impl(); }), "generic: 2-No such file or directory");
  EXPECT_EQ(failed.error_code(), kNoEntry);
  EXPECT_EQ(failed.error_message(), "generic: 2-No such file or directory");
}

TEST(ResultTest, StoredExceptionIsRethrownAsStored) {
  // copy_exception keeps the concrete type, which lets the handler below catch out_of_range
  // itself.
  const result<int> failed(boost::copy_exception(std::out_of_range("index 9")));
  EXPECT_TRUE(failed.has_exception());
  try {
    failed.get_impl();
    FAIL() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 9");
  }
  // An out_of_range is translated to generic code 34, ERANGE on Linux, while the message stays the
  // exception's own text.
  EXPECT_EQ(failed.error_code(), boost::system::error_code(34, boost::system::generic_category()));
  EXPECT_EQ(failed.error_message(), "index 9");

  // Not a std::exception: the message is boost's diagnostic text, and nothing escapes.
  struct NotStd {};
  const result<int> odd(boost::copy_exception(NotStd()));
  EXPECT_FALSE(odd.error_message().empty());
  EXPECT_THROW(odd.get_impl(), NotStd);
}

TEST(ResultTest, ResultCastUpcastsValuesAndCopiesFailures) {
  auto derived = boost::make_shared<Derived>();
  const result<boost::shared_ptr<Derived>> value(derived);
  const auto upcast = result_cast<boost::shared_ptr<Base>>(value);
  // Equal addresses show that the cast shares the object and does not copy it.
  EXPECT_EQ(upcast.get_impl().get(), derived.get());

  const auto code = result_cast<boost::shared_ptr<Base>>(result<boost::shared_ptr<Derived>>(kNoEntry));
  EXPECT_EQ(code.error_code(), kNoEntry);

  const auto thrown = result_cast<boost::shared_ptr<Base>>(
      result<boost::shared_ptr<Derived>>(boost::copy_exception(std::logic_error("bad"))));
  EXPECT_THROW(thrown.get_impl(), std::logic_error);
}

TEST(ResultTest, ResultErrorCastPassesFailuresAndRefusesValues) {
  // An int value cannot become a string result, so a result without a failure is refused with an
  // exception.
  EXPECT_EQ(ThrownText([] { result_error_cast<std::string>(result<int>(1)); }), "Unexpected value in result!");
  EXPECT_EQ(result_error_cast<std::string>(result<int>(kNoEntry)).error_code(), kNoEntry);
  const auto thrown = result_error_cast<std::string>(result<int>(boost::copy_exception(std::logic_error("bad"))));
  EXPECT_EQ(thrown.error_message(), "bad");
}

}  // namespace
}  // namespace kova

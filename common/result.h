// The value-or-failure type that synchronous factories return instead of throwing: exactly one
// of a T, a boost::system::error_code or a boost::exception_ptr.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include "common/string_format.h"

namespace kova {

template <class T>
class result {
 public:
  using value_type = T;
  using content_type = boost::variant<T, boost::system::error_code, boost::exception_ptr>;

  // Alternative indexes, as which() reports them.
  enum { VALUE = 0, ERROR_CODE = 1, EXCEPTION = 2 };

  result(const T& value) : content_(value) {}
  result(T&& value) : content_(std::move(value)) {}
  result(const boost::system::error_code& error) : content_(error) {}
  result(const boost::exception_ptr& exception) : content_(exception) {}

  int which() const { return content_.which(); }
  bool has_value() const { return which() == VALUE; }
  bool has_error_code() const { return which() == ERROR_CODE; }
  bool has_exception() const { return which() == EXCEPTION; }
  const content_type& content() const { return content_; }

  // The value. A held error code throws std::runtime_error "<category>: <value>-<message>"; a
  // held exception is rethrown as stored.
  T& get_impl() {
    check_value();
    return boost::get<T>(content_);
  }
  const T& get_impl() const {
    check_value();
    return boost::get<T>(content_);
  }

  // The held code; success for a value; generic 34 (result out of range) for an exception.
  boost::system::error_code error_code() const {
    switch (which()) {
      case VALUE:
        return boost::system::error_code();
      case ERROR_CODE:
        return boost::get<boost::system::error_code>(content_);
      case EXCEPTION:
        return boost::system::error_code(34, boost::system::generic_category());
      default:
        throw std::runtime_error(string_format("Invalid content of result: %i", which()));
    }
  }

  // "" for a value; "<category>: <value>-<message>" for a code; for an exception its what(),
  // or boost's diagnostic text when it is not a std::exception.
  std::string error_message() const {
    switch (which()) {
      case VALUE:
        return std::string();
      case ERROR_CODE:
        return code_text(boost::get<boost::system::error_code>(content_));
      case EXCEPTION:
        try {
          boost::rethrow_exception(boost::get<boost::exception_ptr>(content_));
        } catch (const std::exception& e) {
          return e.what();
        } catch (...) {
          return boost::current_exception_diagnostic_information();
        }
      default:
        throw std::runtime_error(string_format("Unexpected content of result: %i", which()));
    }
  }

 private:
  static std::string code_text(const boost::system::error_code& error) {
    return string_format("%s: %i-%s", error.category().name(), error.value(), error.message().c_str());
  }

  void check_value() const {
    switch (which()) {
      case VALUE:
        return;
      case ERROR_CODE:
        throw std::runtime_error(code_text(boost::get<boost::system::error_code>(content_)));
      case EXCEPTION:
        boost::rethrow_exception(boost::get<boost::exception_ptr>(content_));
      default:
        throw std::runtime_error(string_format("Invalid content of result: %i", which()));
    }
  }

  content_type content_;
};

// Passes a failure on to another result type; a value throws std::runtime_error
// "Unexpected value in result!".
template <class U, class T>
result<U> result_error_cast(const result<T>& from) {
  switch (from.which()) {
    case result<T>::VALUE:
      throw std::runtime_error("Unexpected value in result!");
    case result<T>::ERROR_CODE:
      return result<U>(boost::get<boost::system::error_code>(from.content()));
    case result<T>::EXCEPTION:
      return result<U>(boost::get<boost::exception_ptr>(from.content()));
    default:
      throw std::runtime_error(string_format("Unexpected content of result: %i", from.which()));
  }
}

// The same alternative in a result<U>: the value converted to U (e.g. a shared_ptr upcast), a
// failure copied.
template <class U, class T>
result<U> result_cast(const result<T>& from) {
  if (from.which() == result<T>::VALUE) return result<U>(U(boost::get<T>(from.content())));
  return result_error_cast<U>(from);
}

}  // namespace kova

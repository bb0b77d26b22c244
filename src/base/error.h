// Errors as values: a message, an optional wrapped cause, and the errno when the OS reported it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovel::base {

class Error {
 public:
  // The absent error ("no error"). Converts to false.
  Error() = default;

  // A new error with this message. Errors made once and compared with Is() serve as sentinels.
  static Error New(std::string message);
  // An error from the OS: "<what>: <strerror(err)>", carrying err for classification.
  static Error FromErrno(int err, std::string_view what);

  // An error with the full text `message` that wraps cause (Is() and Errno() see through it), for
  // texts where the cause is not a prefix: "url detect timeout after 225ms".
  static Error WithCause(std::string message, const Error& cause);

  // "<phrase>: <cause message>"; the result Is() its cause and keeps the cause's errno.
  // Wrapping an absent error gives an absent error.
  Error Wrap(std::string_view phrase) const;

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // Empty for the absent error.
  const std::string& Message() const;
  // The errno of this error or of the nearest cause that has one; 0 when none does.
  int Errno() const;
  // The wrapped cause, absent when there is none.
  Error Cause() const;
  // True when this error or any cause is the very error `target` (made by the same New call).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    int err = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error::New("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace ovel::base

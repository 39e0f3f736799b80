// Errors are values returned beside results; expected failures never throw.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ferrulink {

struct Error {
  std::string text;  // shown literally on a status message's error line
  int sys = 0;       // errno of a system failure, 0 otherwise

  bool notExist() const { return sys == ENOENT; }
};

using Err = std::optional<Error>;

inline Error MakeError(std::string text, int sys = 0) { return Error{std::move(text), sys}; }

// "what: strerror", with errno kept so that callers can tell ENOENT apart.
Error SysError(std::string_view what, int errnum);

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Err err() const { return ok() ? Err{} : Err{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ferrulink

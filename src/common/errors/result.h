// Errors as values: every fallible function of the project returns an Error or a Result<T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace errors {

using ErrorCode = int64_t;

// A parameter of a coded error, kept as it was passed.
using Param = std::variant<int64_t, uint64_t, std::string>;

// An error value: a message and, for the coded errors made by Create, a code.
// The code is never part of the message.
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  Error(ErrorCode code, std::string msg, std::vector<Param> params = {})
      : msg_(std::move(msg)), code_(code), params_(std::move(params)) {}

  const std::string& message() const { return msg_; }
  // The code of a coded error, or nothing for a plain error.
  std::optional<ErrorCode> code() const { return code_; }
  // The parameters a coded error was made with; empty otherwise.
  const std::vector<Param>& parameters() const { return params_; }

 private:
  std::string msg_;
  std::optional<ErrorCode> code_;
  std::vector<Param> params_;
};

// An error, or none.
using MaybeError = std::optional<Error>;

// A value of type T or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}          // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errors

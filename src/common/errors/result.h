// Errors as values. A fallible function returns a Result<T> (a value or an Error) or, when it
// has no value to give, a MaybeError; exceptions never cross a library's boundary. An Error is
// a message and, for the coded errors that errors::Create makes, a code (a code is never part
// of the message).
//
// When which shape is used:
//
//  - Result<T> and MaybeError: every fallible function of the chain libraries (common, hexutil,
//    pow), the pool records, the program and the test pool, wherever the failure is passed on
//    or shown. A coded error keeps its code on the way (an address in a job's header, say).
//
//  - The JSON library uses nothing of ours, so it has two shapes of its own, both of plain text:
//    json::Reader keeps its first failure (ok(), error()), as a stream does: every later call
//    fails at once, so a walk over a record checks it once, at the end, and invalid JSON wins
//    over anything read before it. The field readers give a json::Refusal, the text of why a
//    value was not read into its field (none when it was). A record keeps its first refusal
//    (json::ReadRecord) and makes an Error of it where it leaves the JSON library: once, when
//    the record is done (the pool records), or per member where the member's own errors are
//    Errors already (the header, whose address errors are coded).
//
//  - The option parser gives a ParseOutcome, because asking for help is neither a value nor an
//    error; its pieces give the text that goes into the error line (parseInt64's reason,
//    endpointError), as the line is all a failure there becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::errors {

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
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarnwick::errors

#pragma once

// A value together with an error. Where Result<T> holds either a value or an
// error, an Outcome holds the value always and an error sometimes: work that
// fails half-way (an agent run ended by a failing tool, a decoding that went
// on past problems) hands back what it got so far along with why it stopped.

#include <optional>
#include <utility>

#include "base/error.h"

namespace kelto::base {

template <typename T>
class Outcome {
 public:
  Outcome() = default;
  // A complete value without an error.
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit like Result
  // What was got before `error` stopped the work.
  Outcome(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value, complete or partial; present in either case.
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // The error; only when !ok().
  const Error& error() const { return *error_; }
  // Records `error` (replacing an earlier one); the value stays.
  void set_error(Error error) { error_ = std::move(error); }

  // The value when ok, else the error; the partial value is dropped.
  Result<T> ToResult() && {
    if (error_) return Unexpected(std::move(*error_));
    return std::move(value_);
  }
  // Only the error part, for callers that keep the value themselves.
  Status status() const {
    if (error_) return Unexpected(*error_);
    return Ok();
  }

 private:
  T value_{};
  std::optional<Error> error_;
};

}  // namespace kelto::base

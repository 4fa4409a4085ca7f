#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#endif
#include <new>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kelto::base {

// Broad kinds of failure that callers branch on; the message text is what
// people read.
enum class Code {
  kUnknown,
  kNotFound,
  kExists,
  kInvalid,
  kPermission,
  kCancelled,
  kDeadline,
  kIO,
  // The other end is gone: a pipe no one reads any more.
  kClosed,
};

// A failure: its full message ("context: cause"), a code and, where a format
// names its own machine-readable codes ("TOO_LARGE"), that reason. Wrapping
// keeps the code and the reason.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kUnknown, std::string reason = {})
      : message_(std::move(message)), code_(code), reason_(std::move(reason)) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  bool Is(Code c) const { return code_ == c; }
  // The named reason, or empty when the failure has none.
  const std::string& reason() const { return reason_; }

 private:
  std::string message_;
  Code code_ = Code::kUnknown;
  std::string reason_;
};

#if defined(__cpp_lib_expected)
// std::expected that must not be dropped: an error nobody looks at is an
// error lost. A caller that means to ignore one says so with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit like the base
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit like the base
};
using UnexpectedError = std::unexpected<Error>;
#else
// Compilers whose library lacks std::expected (clang with libstdc++ 12, used
// for fuzzing) get this small equivalent with the same interface.
class UnexpectedError {
 public:
  explicit UnexpectedError(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : ok_(true) { new (&value_) T(); }
  template <typename U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, UnexpectedError>)
  Result(U&& v) : ok_(true) {  // NOLINT: implicit like std::expected
    new (&value_) T(std::forward<U>(v));
  }
  Result(UnexpectedError e) : ok_(false) { new (&error_) Error(std::move(e).error()); }  // NOLINT
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_) new (&value_) T(o.value_);
    else new (&error_) Error(o.error_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_) new (&value_) T(std::move(o.value_));
    else new (&error_) Error(std::move(o.error_));
  }
  Result& operator=(const Result& o) {
    if (this != &o) {
      Destroy();
      ok_ = o.ok_;
      if (ok_) new (&value_) T(o.value_);
      else new (&error_) Error(o.error_);
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      Destroy();
      ok_ = o.ok_;
      if (ok_) new (&value_) T(std::move(o.value_));
      else new (&error_) Error(std::move(o.error_));
    }
    return *this;
  }
  ~Result() { Destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  template <typename U>
  T value_or(U&& other) const& { return ok_ ? value_ : static_cast<T>(std::forward<U>(other)); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  void Destroy() {
    if (ok_) value_.~T();
    else error_.~Error();
  }
  bool ok_;
  union {
    T value_;
    Error error_;
  };
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(UnexpectedError e) : ok_(false), error_(std::move(e).error()) {}  // NOLINT
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void operator*() const {}
  void value() const {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  bool ok_ = true;
  Error error_;
};
#endif

using Status = Result<void>;

// The failure form that converts into any Result: `return Unexpected(err);`.
inline UnexpectedError Unexpected(Error e) { return UnexpectedError(std::move(e)); }

inline UnexpectedError Fail(std::string message, Code code = Code::kUnknown) {
  return UnexpectedError(Error(std::move(message), code));
}

// Errorf("model %s: %s", name, why): a formatted failure.
template <typename... Args>
UnexpectedError Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
UnexpectedError Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...), code);
}

// "context: cause", keeping the cause's code and reason.
inline Error Wrapped(const Error& cause, std::string_view context) {
  return Error(std::string(context) + ": " + cause.message(), cause.code(), cause.reason());
}
inline UnexpectedError Wrap(const Error& cause, std::string_view context) {
  return UnexpectedError(Wrapped(cause, context));
}

inline Status Ok() { return {}; }

}  // namespace kelto::base

#define KELTO_CONCAT_INNER(a, b) a##b
#define KELTO_CONCAT(a, b) KELTO_CONCAT_INNER(a, b)

// KELTO_TRY(expr): return the error of a Result/Status expression.
#define KELTO_TRY(expr)                                              \
  do {                                                               \
    auto&& kelto_try_result_ = (expr);                               \
    if (!kelto_try_result_) return ::kelto::base::Unexpected(kelto_try_result_.error()); \
  } while (0)

// KELTO_TRY_ASSIGN(decl, expr): declare `decl` from a Result or return its error.
#define KELTO_TRY_ASSIGN(decl, expr) \
  KELTO_TRY_ASSIGN_IMPL(KELTO_CONCAT(kelto_try_tmp_, __LINE__), decl, expr)
#define KELTO_TRY_ASSIGN_IMPL(tmp, decl, expr)           \
  auto tmp = (expr);                                     \
  if (!tmp) return ::kelto::base::Unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// KELTO_TRY_WRAP(expr, context): like KELTO_TRY, wrapping the error.
#define KELTO_TRY_WRAP(expr, context)                                          \
  do {                                                                         \
    auto&& kelto_try_result_ = (expr);                                         \
    if (!kelto_try_result_) return ::kelto::base::Wrap(kelto_try_result_.error(), (context)); \
  } while (0)

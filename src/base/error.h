#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
};

// A failure: its full message ("context: cause") and a code.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kUnknown)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Code code() const { return code_; }
  bool Is(Code c) const { return code_ == c; }

 private:
  std::string message_;
  Code code_ = Code::kUnknown;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, Code code = Code::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

// Errorf("model %s: %s", name, why): a formatted failure.
template <typename... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
std::unexpected<Error> Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...), code);
}

// "context: cause", keeping the cause's code.
inline Error Wrapped(const Error& cause, std::string_view context) {
  return Error(std::string(context) + ": " + cause.message(), cause.code());
}
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(Wrapped(cause, context));
}

inline Status Ok() { return {}; }

}  // namespace kelto::base

#define KELTO_CONCAT_INNER(a, b) a##b
#define KELTO_CONCAT(a, b) KELTO_CONCAT_INNER(a, b)

// KELTO_TRY(expr): return the error of a Result/Status expression.
#define KELTO_TRY(expr)                                              \
  do {                                                               \
    auto&& kelto_try_result_ = (expr);                               \
    if (!kelto_try_result_) return std::unexpected(kelto_try_result_.error()); \
  } while (0)

// KELTO_TRY_ASSIGN(decl, expr): declare `decl` from a Result or return its error.
#define KELTO_TRY_ASSIGN(decl, expr) \
  KELTO_TRY_ASSIGN_IMPL(KELTO_CONCAT(kelto_try_tmp_, __LINE__), decl, expr)
#define KELTO_TRY_ASSIGN_IMPL(tmp, decl, expr)           \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// KELTO_TRY_WRAP(expr, context): like KELTO_TRY, wrapping the error.
#define KELTO_TRY_WRAP(expr, context)                                          \
  do {                                                                         \
    auto&& kelto_try_result_ = (expr);                                         \
    if (!kelto_try_result_) return ::kelto::base::Wrap(kelto_try_result_.error(), (context)); \
  } while (0)

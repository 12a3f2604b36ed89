// Failures as values. An Error carries its whole text (each layer's context, a colon
// and the cause, as in "dump failed: pg_dump: exit status 1"), a kind that callers can
// test after any number of wraps, and the cause it wraps.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pevrax::util {

enum class ErrorKind {
  kUnknown,
  kNotFound,
  kAlreadyExists,
  kAlreadyEncrypted,
  kNotEncrypted,
  kInvalidArgument,
  kCanceled,
  kDeadlineExceeded,
  // The HTTP transport could not complete a request (refused, reset, name, TLS, time-out).
  kNetwork,
  // A stream ended before the data it announced.
  kUnexpectedEOF,
  // The record's state refuses the operation (a run that is no longer cancellable).
  kFailedPrecondition,
  // The work could not be started: no thread for it, or its owner is stopping.
  kUnavailable,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The system's own test for a missing record: the text contains "not found".
  bool IsNotFound() const { return Contains("not found"); }
  bool Contains(std::string_view text) const { return message_.find(text) != std::string::npos; }
  // The error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }

  // "context: message", keeping the kind.
  Error Wrap(std::string_view context) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

inline std::unexpected<Error> Wrap(const Error& cause, std::string_view context) {
  return std::unexpected(cause.Wrap(context));
}

// Wrapf(err, "target {} not found", Quote(name)) gives "target \"x\" not found: <cause>".
template <class... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args...> format,
                             Args&&... args) {
  return std::unexpected(cause.Wrap(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

}  // namespace pevrax::util

// The macros below return from the calling function, which must return a Result or Status.
// Their locals are named after the line, so that two uses in one scope do not collide.
#define PEVRAX_CONCAT_INNER_(a, b) a##b
#define PEVRAX_CONCAT_(a, b) PEVRAX_CONCAT_INNER_(a, b)
#define PEVRAX_LOCAL_(name) PEVRAX_CONCAT_(name, __LINE__)

// Propagates the error of an expression returning Result/Status, wrapped in a context.
#define PEVRAX_TRY_WRAP(expr, context)                                        \
  do {                                                                        \
    auto PEVRAX_LOCAL_(_pevrax_r) = (expr);                                   \
    if (!PEVRAX_LOCAL_(_pevrax_r))                                            \
      return ::pevrax::util::Wrap(PEVRAX_LOCAL_(_pevrax_r).error(), context); \
  } while (0)

// Propagates the error of an expression returning Result/Status unchanged.
#define PEVRAX_TRY(expr)                                                   \
  do {                                                                     \
    auto PEVRAX_LOCAL_(_pevrax_r) = (expr);                                \
    if (!PEVRAX_LOCAL_(_pevrax_r))                                         \
      return std::unexpected(std::move(PEVRAX_LOCAL_(_pevrax_r).error())); \
  } while (0)

// PEVRAX_TRY_ASSIGN(auto rows, db.Query(sql)); or PEVRAX_TRY_ASSIGN(target.ID, NewID());
// evaluates a Result<T>, returns its error unchanged, or moves its value into var (a new
// variable or an lvalue). It expands to several statements: give it a line of its own, never
// the bare body of an if or a loop.
#define PEVRAX_TRY_ASSIGN(var, expr)                                     \
  auto PEVRAX_LOCAL_(_pevrax_r) = (expr);                                \
  if (!PEVRAX_LOCAL_(_pevrax_r))                                         \
    return std::unexpected(std::move(PEVRAX_LOCAL_(_pevrax_r).error())); \
  var = std::move(*PEVRAX_LOCAL_(_pevrax_r))

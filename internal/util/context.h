// Cancellation and time limits passed down every call that can block: child processes,
// HTTP calls, waits and polls. A Context is cheap to copy; copies share one state.
// A child ends when its parent ends. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/util/error.h"

namespace pevrax::util {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when Cancel() is called on it or its parent ends.
  Context WithCancel() const;
  // A child that also ends when the duration has passed.
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and its children with "context canceled". Idempotent.
  void Cancel() const;

  bool Done() const;
  // "context canceled" / "context deadline exceeded" once done, else nothing.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps up to `d`; returns false early when the context ends first.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pevrax::util

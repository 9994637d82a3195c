#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Texts that peers and logs see when a context ends.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A cancel signal with an optional deadline, shared by the tasks of one
// operation. Copies share one state. A child ends when its parent ends, when
// it is cancelled, or when its own deadline passes (a process-wide timer ends
// it on time, so waiters and callbacks wake without polling).
class Context {
 public:
  // Never ends. A default-constructed Context is the same.
  Context() = default;
  static Context Background() { return Context(); }

  // Children of `parent`.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Duration timeout);

  // Ends this context and its children with ErrCanceled; no effect once ended.
  void Cancel() const;

  bool Done() const { return static_cast<bool>(Err()); }
  // No error while running; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed); `fallback` without one.
  Duration Remaining(Duration fallback = Duration::max()) const;

  // Blocks until the context ends. Never returns for Background.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). Returns an id for Unregister; 0 when fn already ran or
  // the context can never end. fn runs on the thread that ends the context,
  // before Wait and WaitFor return, and must not block or wait on the context.
  uint64_t OnDone(std::function<void()> fn) const;
  // Drops a callback that has not run yet. It may already be running.
  void Unregister(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

// Sleeps for d unless ctx ends first; returns ctx.Err() in that case.
Error SleepCtx(const Context& ctx, Duration d);

}  // namespace corvane::base

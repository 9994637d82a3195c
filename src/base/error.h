#pragma once

#include <fmt/format.h>

#include <any>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::base {

// An error value: a message, an optional cause and an optional typed detail.
// A default-constructed Error means "no error", so functions that can only
// fail return Error and callers test it with `if (err)`.
//
// Marked nodiscard: a returned error is looked at, or dropped visibly with
// (void).
//
// Identity: every error made by New (or Wrap/Wrapf) is distinct; copies share
// the identity. Is(err, target) is true when err or any of its causes is
// target, so fixed errors declared as package constants are recognised
// through any chain of wrapping.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole message, causes included ("" for no error).
  const std::string& Message() const;
  // The error this one wraps, or no error.
  Error Cause() const;

  // The typed detail attached with WithDetail, if it holds a T.
  template <typename T>
  const T* Detail() const {
    return node_ ? std::any_cast<T>(&node_->detail) : nullptr;
  }

  // The general constructor behind New, Wrapped and WithDetail.
  static Error Make(std::string message, Error cause, std::any detail);

  friend bool Is(const Error& err, const Error& target);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new, distinct error with exactly this message.
Error New(std::string message);

// A new error with exactly `message` that wraps `cause` (Go's "...%w...": the
// caller has already written the cause's text into the message).
Error Wrapped(std::string message, Error cause);

// "context: cause message", wrapping cause. No error in gives no error out.
Error Wrap(const Error& cause, std::string_view context);

// A new error whose message is formatted with fmt ("{}" placeholders).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted message that wraps cause; the message usually contains the
// cause's text, as Go's %w does.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrapped(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// An error carrying a typed detail (an SNMP status, an HTTP code) that callers
// retrieve with As<T>.
template <typename T>
Error WithDetail(std::string message, T detail, Error cause = {}) {
  return Error::Make(std::move(message), std::move(cause), std::any(std::move(detail)));
}

// True when err is target or wraps it anywhere in its chain.
bool Is(const Error& err, const Error& target);

// The system's text for an errno value, in the lower case of Go's system
// errors ("no such file or directory"), so messages read the same whatever
// made them.
std::string ErrnoText(int err);

// A failed system call on a path, as "<op> <path>: <errno text>"
// ("open /x: no such file or directory").
Error PathError(std::string_view op, const std::string& path, int err);

// The first detail of type T in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const T* d = e.Detail<T>()) return d;
  }
  return nullptr;
}

// A value or an error (never both). Callers test with `if (!r)` and then use
// r.error(); otherwise *r / r-> give the value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; "no error" when the result holds a value.
  Error error() const { return ok() ? Error{} : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Streams the message (gtest's `<< err` and diagnostics).
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

}  // namespace corvane::base

// Errors format as their message, as Go's %v and %s print them.
template <>
struct fmt::formatter<corvane::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corvane::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

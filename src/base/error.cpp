#include "base/error.h"

#include <cstring>

namespace corvane::base {

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Make(std::string message, Error cause, std::any detail) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause.node_);
  node->detail = std::move(detail);
  return Error(std::move(node));
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

Error New(std::string message) { return Error::Make(std::move(message), {}, {}); }

Error Wrapped(std::string message, Error cause) { return Error::Make(std::move(message), std::move(cause), {}); }

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  return Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (auto n = err.node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

}  // namespace corvane::base

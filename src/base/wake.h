#pragma once

// A descriptor that becomes readable when a context ends, for waits that
// poll() sockets: put fd() in the poll set beside them and the context's end
// wakes the wait at once instead of at its next time-out.

#include <memory>

#include "base/context.h"

namespace corvane::base {

class ContextFd {
 public:
  // Registers with ctx; the descriptor is readable from the moment ctx ends
  // (at once when it already has).
  explicit ContextFd(const Context& ctx);
  // Unregisters and closes the descriptor (it stays open until a callback
  // that is running at that moment returns).
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;

  // -1 when ctx can never end (Background) or no descriptor was available;
  // poll() ignores a negative descriptor.
  int fd() const;

 private:
  struct Shared;
  Context ctx_;
  std::shared_ptr<Shared> shared_;
  uint64_t id_ = 0;
};

}  // namespace corvane::base

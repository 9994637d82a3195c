#include "base/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace corvane::base {

// Owned by the ContextFd and by its end callback, so that a callback running
// while the ContextFd is destroyed never writes to a closed descriptor.
struct ContextFd::Shared {
  int fd = -1;
  ~Shared() {
    if (fd >= 0) close(fd);
  }
};

ContextFd::ContextFd(const Context& ctx) : ctx_(ctx), shared_(std::make_shared<Shared>()) {
  shared_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->fd < 0) return;
  id_ = ctx.OnDone([s = shared_] { (void)eventfd_write(s->fd, 1); });
  // 0 with the context still running: it can never end, and nothing will
  // ever make the descriptor readable.
  if (id_ == 0 && !ctx.Done()) {
    close(shared_->fd);
    shared_->fd = -1;
  }
}

ContextFd::~ContextFd() { ctx_.Unregister(id_); }

int ContextFd::fd() const { return shared_->fd; }

}  // namespace corvane::base

#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane::base {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                            // guarded by mu; set once
  bool settled = false;                                 // guarded by mu; err set and callbacks run
  std::optional<Clock::time_point> deadline;            // fixed at creation
  std::vector<std::weak_ptr<State>> children;           // guarded by mu
  size_t pruneAt = 16;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void end(const StatePtr& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  // Waiters wake only after the callbacks ran, so a task that waits on the
  // context sees what the callbacks did (a socket closed, a timer stopped).
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lk(s->mu);
    s->settled = true;
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) end(c, why);
  }
}

// One thread for every deadline in the process, so that a context ends on
// time even when nobody is waiting on it. A timer that is destroyed stops
// its thread and joins it.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may still end while statics are destroyed,
    // so the process's timer lives as long as the process.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  DeadlineTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Add(Clock::time_point at, const StatePtr& s) {
    bool earliest = false;
    {
      std::lock_guard lk(mu_);
      // Contexts that ended or went away early leave their entries behind:
      // drop them now and then, so that many short calls with long
      // deadlines do not pile up.
      if (due_.size() >= pruneAt_) {
        std::erase_if(due_, [](const auto& e) { return e.second.expired(); });
        pruneAt_ = std::max<size_t>(64, due_.size() * 2);
      }
      earliest = due_.empty() || at < due_.begin()->first;
      due_.emplace(at, s);
    }
    // The thread sleeps until the earliest deadline: only a new earliest one
    // needs to wake it, so a call with a deadline costs no wake-up.
    if (earliest) cv_.notify_one();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lk, stop, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        // Woken early by an earlier deadline or by a stop.
        const auto at = first->first;
        cv_.wait_until(lk, stop, at, [&] { return due_.begin()->first < at; });
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      due_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) end(s, ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;  // guarded by mu_
  size_t pruneAt_ = 64;                                                  // guarded by mu_
  std::jthread thread_;  // last: stopped and joined before the fields it uses go
};

StatePtr child(const StatePtr& parent, std::optional<Clock::time_point> ownDeadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent ? parent->deadline : std::nullopt;
  if (ownDeadline && (!s->deadline || *ownDeadline < *s->deadline)) s->deadline = ownDeadline;

  if (parent) {
    Error parentErr;
    {
      std::lock_guard lk(parent->mu);
      parentErr = parent->err;
      if (!parentErr) {
        // Long-lived parents get many short-lived children: drop dead entries
        // now and then so the list does not grow without bound.
        if (parent->children.size() >= parent->pruneAt) {
          std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
          parent->pruneAt = std::max<size_t>(16, parent->children.size() * 2);
        }
        parent->children.push_back(s);
      }
    }
    if (parentErr) {
      end(s, parentErr);
      return s;
    }
  }
  if (ownDeadline && s->deadline == ownDeadline) {
    if (Clock::now() >= *ownDeadline) {
      end(s, ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*ownDeadline, s);
    }
  }
  return s;
}

}  // namespace

Context Context::WithCancel(const Context& parent) { return Context(child(parent.state_, std::nullopt)); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(child(parent.state_, deadline));
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_) end(state_, ErrCanceled);
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

Duration Context::Remaining(Duration fallback) const {
  auto d = Deadline();
  if (!d) return fallback;
  auto left = *d - Clock::now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends; a caller that waits on it waits forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->settled; });
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->settled; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

Error SleepCtx(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace corvane::base

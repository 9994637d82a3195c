#pragma once

// The request sequences of a negotiation and a GET, written once as
// coroutines and run by two drivers: the blocking calls of snmpx.h, whose
// requests are answered inside the co_await, and PendingGet, whose requests
// suspend until the caller's event loop sees the reply. Included only by
// snmpx's .cpp files.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "snmpx/internal.h"

namespace corvane::snmpx::detail {

// A lazily started coroutine with one result. Awaiting it runs it at once on
// the awaiting thread; when it ends without suspending (every request it
// made was answered inline) the awaiter does not suspend either, so a
// blocking caller runs the whole tree as plain nested calls. When it
// suspends, the awaiter suspends too and resumes when the task ends.
template <typename T>
class Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;  // set only while the awaiter is suspended

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        if (std::coroutine_handle<> c = h.promise().continuation) return c;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <typename U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() {
    h_.resume();
    return h_.done();
  }
  void await_suspend(std::coroutine_handle<> awaiting) { h_.promise().continuation = awaiting; }
  T await_resume() { return std::move(*h_.promise().value); }

  // For the driver at the top.
  void Start() { h_.resume(); }
  bool Done() const { return h_.done(); }
  T Take() { return std::move(*h_.promise().value); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Where a coroutine's requests go.
class Link {
 public:
  virtual ~Link() = default;
  // Sends pdu (owned from here on). True when *out already holds the
  // outcome; false when it arrives later, before the coroutine given to Park
  // is resumed.
  virtual bool Send(const base::Context& ctx, Session& s, netsnmp_pdu* pdu, Reply* out) = 0;
  virtual void Park(std::coroutine_handle<> waiting) = 0;
};

// co_await Request(link, ctx, session, pdu) gives the Reply.
class Request {
 public:
  Request(Link& link, const base::Context& ctx, Session& session, netsnmp_pdu* pdu)
      : link_(link), ctx_(ctx), session_(session), pdu_(pdu) {}

  bool await_ready() { return link_.Send(ctx_, session_, pdu_, &reply_); }
  void await_suspend(std::coroutine_handle<> h) { link_.Park(h); }
  Reply await_resume() { return std::move(reply_); }

 private:
  Link& link_;
  const base::Context& ctx_;
  Session& session_;
  netsnmp_pdu* pdu_;
  Reply reply_;
};

// The blocking link: Exchange inside the co_await.
Link& InlineLink();

// Runs a task whose requests all go through InlineLink.
template <typename T>
T RunInline(Task<T> task) {
  task.Start();
  if (!task.Done()) std::terminate();  // an inline request suspended: a bug
  return task.Take();
}

// A GET of names, built for Request.
netsnmp_pdu* GetPdu(const std::vector<std::vector<uint64_t>>& names);

// The sequences themselves (ops.cpp).
Task<bool> answersOn(Link& link, const base::Context& ctx, Session& s);
// The first rung of `rungs` whose session (sessionFor; null skips the rung)
// answers the probe; none when no rung does or ctx has ended.
Task<std::optional<Dialect>> firstAnswering(Link& link, const base::Context& ctx, const Ladder& rungs,
                                            const std::function<Session*(const Dialect&)>& sessionFor);
Task<std::vector<VarBind>> getOn(Link& link, const base::Context& ctx, Session& s,
                                 const std::vector<std::vector<uint64_t>>& names);

// Parsed OIDs, the unparsable ones left out.
std::vector<std::vector<uint64_t>> ParseAll(const std::vector<std::string>& texts);

// The pieces of Exchange that an event loop drives itself (session.cpp).
// Sends pdu (owned from here on) with w to be told the outcome; false, with
// *failed set, when the library would not send it.
bool StartRequest(Session& s, netsnmp_pdu* pdu, Waiter* w, Reply* failed);
// The outcome a finished waiter holds.
Reply Finish(Session& s, Waiter& w);
// When the library next wants snmp_sess_timeout called; none when it has
// no request waiting.
std::optional<std::chrono::steady_clock::time_point> NextTimeout(Session& s);
// Lets the library read the session's socket (callbacks run inside).
void ReadSocket(Session& s);
// Lets the library resend or expire the requests that are due.
void HandleTimeouts(Session& s);
// The session's socket; -1 when it has none.
int SocketOf(Session& s);
// Moves the session to another rung: requests sent from now on carry d.
void SetDialect(Session& s, const Dialect& d);
// Keeps w alive until the session closes (the library may still call it).
void Abandon(Session& s, std::unique_ptr<Waiter> w);

}  // namespace corvane::snmpx::detail

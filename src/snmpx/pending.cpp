// PendingGet: the negotiation and GET sequences of ops.cpp with a link that
// suspends instead of waiting, and the library's socket and timers handed to
// the caller's loop.

#include <chrono>
#include <memory>
#include <mutex>

#include "base/text.h"

#include "snmpx/internal.h"
#include "snmpx/task.h"

namespace corvane::snmpx {

struct PendingGet::Impl final : detail::Link {
  std::string target;
  Ladder rungs;
  std::shared_ptr<const std::vector<std::vector<uint64_t>>> names;
  const base::Context ctx;  // never ends: the caller drops the whole query instead
  std::function<Session*(const Dialect&)> sessionFor;

  // Declared before the session: the library may call the waiter until the
  // session is closed.
  std::unique_ptr<detail::Waiter> waiter;
  std::unique_ptr<Session> session;
  detail::Reply* out = nullptr;    // of the request in flight
  std::coroutine_handle<> parked;  // resumed with its outcome
  Clock::time_point giveUp{};      // of the request in flight
  std::optional<Clock::time_point> due;

  std::optional<Dialect> won;
  std::vector<VarBind> got;
  std::optional<detail::Task<bool>> task;  // last: destroyed first

  bool Send(const base::Context&, Session& s, netsnmp_pdu* pdu, detail::Reply* reply) override {
    waiter = std::make_unique<detail::Waiter>();
    if (!detail::StartRequest(s, pdu, waiter.get(), reply)) return true;
    out = reply;
    // As Exchange: the library resends and reports the time-out; this bound
    // only guards against a request it never reports.
    const Session::Impl& im = SessionAccess::Get(s);
    giveUp = Clock::now() + std::chrono::microseconds(int64_t(im.retries + 1) * im.timeoutUs) + std::chrono::seconds(2);
    refreshDue();
    return false;
  }
  void Park(std::coroutine_handle<> h) override { parked = h; }

  void refreshDue() {
    auto lib = detail::NextTimeout(*session);
    due = lib && *lib < giveUp ? *lib : giveUp;
  }

  // Hands the outcome to the parked coroutine, which runs on to its next
  // request or its end.
  void complete(detail::Reply reply) {
    *out = std::move(reply);
    out = nullptr;
    due.reset();
    std::exchange(parked, {}).resume();
    if (task->Done()) due.reset();
  }

  void afterLibrary() {
    if (out == nullptr) return;
    if (waiter->done) {
      complete(detail::Finish(*session, *waiter));
    } else if (Clock::now() >= giveUp) {
      detail::Abandon(*session, std::move(waiter));
      complete(detail::Reply{});  // a time-out
    } else {
      refreshDue();
    }
  }
};

namespace {

// Every host of a scan asks for the same objects: they are parsed once and
// shared, rather than held once for each of the hundred hosts in flight.
std::shared_ptr<const std::vector<std::vector<uint64_t>>> parsedNames(const std::vector<std::string>& oids) {
  struct Cache {
    std::mutex mu;
    std::vector<std::string> texts;                                   // guarded by mu
    std::shared_ptr<const std::vector<std::vector<uint64_t>>> names;  // guarded by mu
  };
  static Cache* cache = new Cache();
  std::lock_guard lock(cache->mu);
  if (!cache->names || cache->texts != oids) {
    cache->texts = oids;
    cache->names = std::make_shared<const std::vector<std::vector<uint64_t>>>(detail::ParseAll(oids));
  }
  return cache->names;
}

detail::Task<bool> run(PendingGet::Impl& q) {
  q.won = co_await detail::firstAnswering(q, q.ctx, q.rungs, q.sessionFor);
  if (!q.won) co_return false;
  detail::RememberDialect(q.target, *q.won);
  q.got = co_await detail::getOn(q, q.ctx, *q.session, *q.names);
  co_return true;
}

}  // namespace

base::Result<std::unique_ptr<PendingGet>> PendingGet::Start(std::string_view target, const Ladder& ladder,
                                                            base::Duration timeout,
                                                            const std::vector<std::string>& oids) {
  if (!detail::ValidTarget(target)) {
    return base::Wrapf(ErrInvalidTarget, "{}: {}", ErrInvalidTarget.Message(), base::Quote(target));
  }
  auto im = std::make_unique<Impl>();
  im->target = std::string(target);
  im->rungs = detail::orderedLadder(target, ladder);
  im->names = parsedNames(oids);
  if (im->rungs.empty()) return ErrNoResponse;
  im->session = detail::newSession(target, im->rungs.front(), timeout);
  if (!im->session) return ErrNoResponse;
  Impl& q = *im;
  im->sessionFor = [&q](const Dialect& d) {
    detail::SetDialect(*q.session, d);
    return q.session.get();
  };
  im->task.emplace(run(q));
  im->task->Start();
  return std::unique_ptr<PendingGet>(new PendingGet(std::move(im)));
}

PendingGet::PendingGet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingGet::~PendingGet() = default;

int PendingGet::fd() const { return detail::SocketOf(*impl_->session); }
std::optional<PendingGet::Clock::time_point> PendingGet::deadline() const { return impl_->due; }
bool PendingGet::done() const { return impl_->task->Done(); }
const std::optional<Dialect>& PendingGet::dialect() const { return impl_->won; }
const std::vector<VarBind>& PendingGet::bindings() const { return impl_->got; }

void PendingGet::OnReadable() {
  if (done()) return;
  detail::ReadSocket(*impl_->session);
  impl_->afterLibrary();
}

void PendingGet::OnTimer() {
  if (done()) return;
  detail::HandleTimeouts(*impl_->session);
  impl_->afterLibrary();
}

}  // namespace corvane::snmpx

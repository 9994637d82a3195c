// The phases' host tasks as state machines on one event loop: one epoll set
// over the dial sockets, the SNMP sockets, the helpers' wake-up and the
// context's end, with the tasks' own deadlines as its time-out. The steps
// that wait inside a library (reverse DNS, the home-page check, the IPP and
// mDNS probes) run on helper threads and report back through an eventfd;
// only hosts that answered on some port or over SNMP get that far.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ipv4.h"
#include "base/wake.h"
#include "scanner/steps.h"

namespace corvane::scanner::steps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kPhaseWidth = 100;  // host tasks at once in each phase
// Helpers start at once up to this many; beyond it only for jobs that found
// no free helper for a while, so that steps which end at once (a cached
// name, a page on the LAN) share a few threads while a job that waits out
// its time-out never holds up another for longer than the patience.
constexpr size_t kQuickHelpers = 4;
constexpr auto kHelperPatience = 50ms;
constexpr size_t kMaxHelpers = 2 * kPhaseWidth;  // one per host task at most

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs blocking steps off the loop's thread; each finished job's tag is
// handed back through fd(). Inline, a job runs inside Submit (one host:
// nothing else would wait for it).
class Helpers {
 public:
  explicit Helpers(bool runInline) : inline_(runInline), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Helpers() { Stop(); }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  int fd() const { return wake_.get(); }

  void Submit(uint64_t tag, std::function<void()> work) {
    if (inline_) {
      work();
      std::lock_guard lock(mu_);
      doneLocked(tag);
      return;
    }
    std::lock_guard lock(mu_);
    queue_.push_back({tag, std::move(work), Clock::now()});
    if (unservedLocked() > 0 && threads_.size() < kQuickHelpers) {
      spawnLocked();
    } else {
      cv_.notify_one();
    }
  }

  // When jobs that no helper will take soon should get helpers of their own.
  std::optional<Clock::time_point> GrowthDue() {
    std::lock_guard lock(mu_);
    if (unservedLocked() == 0 || threads_.size() >= kMaxHelpers) return std::nullopt;
    // Jobs are taken in order: the idle and starting helpers take the first
    // ones.
    return queue_[idle_ + starting_].queued + kHelperPatience;
  }

  void Grow() {
    std::lock_guard lock(mu_);
    for (size_t n = unservedLocked(); n > 0 && threads_.size() < kMaxHelpers; n--) spawnLocked();
  }

  std::vector<uint64_t> TakeDone() {
    uint64_t n = 0;
    (void)!read(wake_.get(), &n, sizeof n);
    std::lock_guard lock(mu_);
    return std::exchange(done_, {});
  }

  // Drops the jobs no helper has taken, waits for the running ones (each
  // bounded by its own time-out or the context) and ends the helpers.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Job {
    uint64_t tag;
    std::function<void()> work;
    Clock::time_point queued;
  };

  size_t unservedLocked() const {
    const size_t covered = idle_ + starting_;
    return queue_.size() > covered ? queue_.size() - covered : 0;
  }

  void spawnLocked() {
    starting_++;
    threads_.emplace_back([this] { serve(); });
  }

  void doneLocked(uint64_t tag) {
    done_.push_back(tag);
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }

  void serve() {
    std::unique_lock lock(mu_);
    starting_--;
    while (true) {
      idle_++;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      idle_--;
      if (stop_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job.work();
      job.work = nullptr;
      lock.lock();
      doneLocked(job.tag);
    }
  }

  const bool inline_;
  Fd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;             // guarded by mu_
  std::vector<uint64_t> done_;        // guarded by mu_
  size_t idle_ = 0;                   // guarded by mu_: helpers waiting for a job
  size_t starting_ = 0;               // guarded by mu_: started, not yet waiting for a job
  bool stop_ = false;                 // guarded by mu_
  std::vector<std::thread> threads_;  // changed and joined by the loop's thread only
};

class Loop;

// One host of one phase. Events, timers and finished jobs reach it through
// the loop; it ends by calling finish, after which the loop removes it.
class HostTask {
 public:
  HostTask(Loop& loop, uint64_t key, std::string ip, base::Duration t)
      : loop_(loop), key_(key), ip_(std::move(ip)), t_(t) {}
  virtual ~HostTask() = default;
  HostTask(const HostTask&) = delete;
  HostTask& operator=(const HostTask&) = delete;

  virtual void Begin() = 0;
  virtual void OnEvent(uint32_t sub) = 0;
  virtual void OnTimer(Clock::time_point now) = 0;
  virtual void OnJobDone() = 0;
  virtual std::optional<Clock::time_point> Deadline() const = 0;

  bool finished() const { return finished_; }
  std::optional<DiscoveredHost>& result() { return result_; }

 protected:
  static constexpr uint32_t kSnmpSub = 0xff;
  void finish(std::optional<DiscoveredHost> h) {
    finished_ = true;
    result_ = std::move(h);
  }
  uint64_t key(uint32_t sub) const { return key_ | sub; }

  // Starts the SNMP probe with time-out t and watches its socket; null when
  // no socket could be had (the host then has no SNMP answer).
  std::unique_ptr<snmpx::PendingGet> startSnmp(base::Duration t);
  void stopSnmp(std::unique_ptr<snmpx::PendingGet>& q);

  Loop& loop_;
  const uint64_t key_;  // generation and slot; the low byte names the socket
  const std::string ip_;
  const base::Duration t_;

 private:
  bool finished_ = false;
  std::optional<DiscoveredHost> result_;
};

class Loop {
 public:
  Loop(const base::Context& ctx, const std::vector<std::string>& hosts, std::vector<PhaseSpec*> phases,
       const ReverseResolver& r, bool inlineWaits)
      : ctx_(ctx),
        hosts_(hosts),
        resolver_(r),
        ended_(ctx),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        helpers_(inlineWaits) {
    for (PhaseSpec* p : phases) runs_.push_back({p});
  }
  ~Loop() {
    // Running jobs write into their tasks: they end before the tasks go.
    helpers_.Stop();
    slots_.clear();
  }

  void Run();

  const base::Context& ctx() const { return ctx_; }
  const ReverseResolver& resolver() const { return resolver_; }
  void Watch(int fd, uint32_t events, uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void Unwatch(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }
  void Submit(uint64_t key, std::function<void()> work) { helpers_.Submit(key, std::move(work)); }

 private:
  struct PhaseRun {
    PhaseSpec* spec;
    size_t next = 0;    // index of the next host to start
    size_t active = 0;  // host tasks running
  };
  struct Slot {
    std::unique_ptr<HostTask> task;
    PhaseRun* run = nullptr;
    uint32_t gen = 0;
  };
  static constexpr uint32_t kLoopSlot = 0xffffff;  // the context's and the helpers' descriptors

  static uint64_t keyOf(uint32_t slot, uint32_t gen) { return (uint64_t(gen) << 32) | (uint64_t(slot) << 8); }
  HostTask* taskOf(uint64_t key) {
    const uint32_t slot = uint32_t(key >> 8) & 0xffffff;
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (!s.task || s.gen != uint32_t(key >> 32) || s.task->finished()) return nullptr;
    return s.task.get();
  }
  void startMore();
  // Hands the finished tasks' hosts to their phases and frees their slots;
  // true when one was.
  bool reap();
  int waitMs();

  const base::Context& ctx_;
  const std::vector<std::string>& hosts_;
  const ReverseResolver& resolver_;
  const base::ContextFd ended_;
  Fd epoll_;
  std::vector<PhaseRun> runs_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t active_ = 0;
  Helpers helpers_;  // last: stopped first
};

std::unique_ptr<snmpx::PendingGet> HostTask::startSnmp(base::Duration t) {
  auto q = snmpx::PendingGet::Start(ip_, snmpx::ScanLadder, t, kScanOIDs);
  if (!q) return nullptr;
  loop_.Watch((*q)->fd(), EPOLLIN, key(kSnmpSub));
  return std::move(*q);
}

void HostTask::stopSnmp(std::unique_ptr<snmpx::PendingGet>& q) {
  if (!q) return;
  loop_.Unwatch(q->fd());
  q.reset();
}

// probeHostTCP: the port table dialled at once, each dial bounded by t; for
// a host with an open port, reverse DNS (a helper) beside the SNMP probe
// with 2t, then the printer decision, on a helper when it may wait.
class TcpTask final : public HostTask {
 public:
  using HostTask::HostTask;
  ~TcpTask() override {
    for (Dial& d : dials_) closeDial(d);
    stopSnmp(snmp_);
  }

  void Begin() override {
    auto addr = base::ParseIPv4(ip_);
    if (!addr) return finish(std::nullopt);
    for (int port : kPorts) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(*addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        open_.push_back(port);
        close(fd);
      } else if (errno == EINPROGRESS) {
        dials_.push_back({port, fd});
        loop_.Watch(fd, EPOLLOUT, key(uint32_t(dials_.size() - 1)));
        pending_++;
      } else {
        close(fd);
      }
    }
    dialDue_ = Clock::now() + t_;
    if (pending_ == 0) dialed();
  }

  void OnEvent(uint32_t sub) override {
    if (sub == kSnmpSub) {
      if (snmp_) snmp_->OnReadable();
      return probed();
    }
    if (state_ != State::kDialing || sub >= dials_.size() || dials_[sub].fd < 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(dials_[sub].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      open_.push_back(dials_[sub].port);
    closeDial(dials_[sub]);
    if (pending_ == 0) dialed();
  }

  void OnTimer(Clock::time_point now) override {
    if (state_ == State::kDialing) {
      if (now < dialDue_) return;
      for (Dial& d : dials_) closeDial(d);
      return dialed();
    }
    if (snmp_) snmp_->OnTimer();
    probed();
  }

  void OnJobDone() override {
    if (state_ == State::kProbing) {
      resolving_ = false;
      return probed();
    }
    finish(std::move(host_));
  }

  std::optional<Clock::time_point> Deadline() const override {
    if (state_ == State::kDialing) return dialDue_;
    if (state_ == State::kProbing && snmp_) return snmp_->deadline();
    return std::nullopt;
  }

 private:
  enum class State { kDialing, kProbing, kClassifying };
  struct Dial {
    int port;
    int fd;
  };

  void closeDial(Dial& d) {
    if (d.fd < 0) return;
    loop_.Unwatch(d.fd);
    close(d.fd);
    d.fd = -1;
    pending_--;
  }

  void dialed() {
    if (open_.empty()) return finish(std::nullopt);
    state_ = State::kProbing;
    resolving_ = true;
    snmp_ = startSnmp(2 * t_);
    loop_.Submit(key(0), [this] { reverse_ = reverseName(loop_.resolver(), ip_, t_); });
    probed();
  }

  // Once both the name and the SNMP answer are in: the host record, and the
  // printer decision.
  void probed() {
    if (state_ != State::kProbing || resolving_ || (snmp_ && !snmp_->done())) return;
    const SnmpAnswer a = snmp_ ? answerOf(snmp_->bindings()) : SnmpAnswer{};
    stopSnmp(snmp_);
    host_ = tcpHost(ip_, std::move(open_), reverse_, a);
    if (!classifyMayWait(host_)) {
      classifyTCP(loop_.ctx(), host_, t_);
      return finish(std::move(host_));
    }
    state_ = State::kClassifying;
    loop_.Submit(key(0), [this] { classifyTCP(loop_.ctx(), host_, t_); });
  }

  State state_ = State::kDialing;
  std::vector<Dial> dials_;
  size_t pending_ = 0;  // dials in flight
  std::vector<int> open_;
  Clock::time_point dialDue_{};
  std::unique_ptr<snmpx::PendingGet> snmp_;
  bool resolving_ = false;
  std::string reverse_;  // written by the helper until OnJobDone
  DiscoveredHost host_;  // written by the helper while classifying
};

// snmpClassify: the SNMP probe with the phase's time-out; for an accepted
// answer the reverse name (a helper) completes the host.
class SnmpTask final : public HostTask {
 public:
  using HostTask::HostTask;
  ~SnmpTask() override { stopSnmp(snmp_); }

  void Begin() override {
    snmp_ = startSnmp(t_);
    answered();
  }
  void OnEvent(uint32_t sub) override {
    if (sub != kSnmpSub || !snmp_) return;
    snmp_->OnReadable();
    answered();
  }
  void OnTimer(Clock::time_point) override {
    if (!snmp_) return;
    snmp_->OnTimer();
    answered();
  }
  void OnJobDone() override { finish(std::move(host_)); }
  std::optional<Clock::time_point> Deadline() const override { return snmp_ ? snmp_->deadline() : std::nullopt; }

 private:
  void answered() {
    if (snmp_ && !snmp_->done()) return;
    const SnmpAnswer a = snmp_ ? answerOf(snmp_->bindings()) : SnmpAnswer{};
    stopSnmp(snmp_);
    auto h = snmpHost(ip_, a);
    if (!h) return finish(std::nullopt);
    host_ = std::move(*h);
    loop_.Submit(key(0), [this] {
      host_.Hostname = firstNonEmpty({reverseName(loop_.resolver(), ip_, t_), host_.SnmpSysName});
    });
  }

  std::unique_ptr<snmpx::PendingGet> snmp_;
  DiscoveredHost host_;  // its name written by the helper
};

void Loop::startMore() {
  for (PhaseRun& run : runs_) {
    while (run.active < kPhaseWidth && run.next < hosts_.size() && !ctx_.Done()) {
      uint32_t slot;
      if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
      } else {
        slot = uint32_t(slots_.size());
        slots_.emplace_back();
      }
      Slot& s = slots_[slot];
      s.gen++;
      s.run = &run;
      const std::string& ip = hosts_[run.next++];
      const uint64_t key = keyOf(slot, s.gen);
      if (run.spec->kind == Kind::kTCP) {
        s.task = std::make_unique<TcpTask>(*this, key, ip, run.spec->t);
      } else {
        s.task = std::make_unique<SnmpTask>(*this, key, ip, run.spec->t);
      }
      run.active++;
      active_++;
      s.task->Begin();
    }
  }
}

bool Loop::reap() {
  bool any = false;
  for (uint32_t slot = 0; slot < slots_.size(); slot++) {
    Slot& s = slots_[slot];
    if (!s.task || !s.task->finished()) continue;
    if (auto& h = s.task->result()) s.run->spec->found.push_back(std::move(*h));
    s.task.reset();
    s.run->active--;
    active_--;
    free_.push_back(slot);
    any = true;
  }
  return any;
}

int Loop::waitMs() {
  std::optional<Clock::time_point> next = helpers_.GrowthDue();
  for (const Slot& s : slots_) {
    if (!s.task) continue;
    if (auto d = s.task->Deadline(); d && (!next || *d < *next)) next = d;
  }
  if (!next) return -1;
  // Rounded up: waking before a deadline would only spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return int(std::clamp<int64_t>(ms, 0, 60'000));
}

void Loop::Run() {
  if (epoll_.get() < 0 || helpers_.fd() < 0) return;
  const uint64_t loopKey = keyOf(kLoopSlot, 0);
  if (ended_.fd() >= 0) Watch(ended_.fd(), EPOLLIN, loopKey | 1);
  Watch(helpers_.fd(), EPOLLIN, loopKey | 2);
  do startMore();
  while (reap());
  std::vector<epoll_event> events(256);
  while (active_ > 0 && !ctx_.Done()) {
    const int n = epoll_wait(epoll_.get(), events.data(), int(events.size()), waitMs());
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; i++) {
      const uint64_t key = events[i].data.u64;
      if (key == (loopKey | 2)) {
        for (uint64_t tag : helpers_.TakeDone()) {
          if (HostTask* t = taskOf(tag)) t->OnJobDone();
        }
      } else if (HostTask* t = taskOf(key)) {
        t->OnEvent(uint32_t(key & 0xff));
      }
    }
    if (ctx_.Done()) return;
    const auto now = Clock::now();
    for (Slot& s : slots_) {
      if (!s.task || s.task->finished()) continue;
      if (auto d = s.task->Deadline(); d && *d <= now) s.task->OnTimer(now);
    }
    if (auto due = helpers_.GrowthDue(); due && *due <= now) helpers_.Grow();
    while (reap()) startMore();
  }
}

}  // namespace

void runPhases(const base::Context& ctx, const std::vector<std::string>& hosts, std::vector<PhaseSpec*> phases,
               const ReverseResolver& r, bool inlineWaits) {
  Loop loop(ctx, hosts, std::move(phases), r, inlineWaits);
  loop.Run();
}

}  // namespace corvane::scanner::steps

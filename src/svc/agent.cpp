// The Agent's construction, start, stop, main loop and heartbeat.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "base/version.h"
#include "gateway/gateway.h"
#include "platform/host.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

class SystemClock : public Clock {
 public:
  base::Time Now() const override { return base::Time::Now(); }
  base::Clock::time_point Monotonic() const override { return base::Clock::now(); }
  bool SleepUntil(std::stop_token stop, base::Clock::time_point until) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_until(lk, stop, until, [] { return false; });
    return stop.stop_requested();
  }
};

// Link events handed to the log upload and the tunnel.
class LinkSender : public logbuf::Sender, public tunnel::Sender {
 public:
  explicit LinkSender(ws::Client* c) : c_(c) {}
  void Send(const std::string& event, const nlohmann::json& payload) override {
    c_->Send(event, nlohmann::ordered_json(payload));
  }
  base::Error SendCtx(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data) override {
    return c_->SendCtx(ctx, event, data);
  }

 private:
  ws::Client* c_;
};

struct tm localCalendar(base::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm out {};
  localtime_r(&secs, &out);
  return out;
}

}  // namespace

std::shared_ptr<Clock> RealClock() { return std::make_shared<SystemClock>(); }

// ---- statistics --------------------------------------------------------------

nlohmann::ordered_json ToJSON(const CollectionStats& s) {
  return {{"scannedIps", s.ScannedIps},  {"respondedIps", s.RespondedIps}, {"snmpTimeouts", s.SnmpTimeouts},
          {"snmpErrors", s.SnmpErrors},  {"durationMs", s.DurationMs},     {"devicesRead", s.DevicesRead},
          {"collectedAt", s.CollectedAt}};
}

CollectionStats RoundCounter::finish(base::Time end) const {
  CollectionStats s;
  s.ScannedIps = scanned;
  s.RespondedIps = responded;
  s.SnmpTimeouts = noResponse;
  s.SnmpErrors = noSNMP;
  s.DevicesRead = read;
  s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Sub(end, start)).count();
  s.CollectedAt = end.UTC().RFC3339();
  return s;
}

void CollectionStatsBox::set(CollectionStats s) {
  std::lock_guard lk(mu_);
  last_ = std::move(s);
}

std::optional<CollectionStats> CollectionStatsBox::take() {
  std::lock_guard lk(mu_);
  auto s = std::move(last_);
  last_.reset();
  return s;
}

// ---- tasks -------------------------------------------------------------------

void TaskGroup::SetLogger(base::Logger logger) { logger_ = std::move(logger); }

bool TaskGroup::Go(std::function<void()> fn) {
  std::string failed;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Reap the ones that have ended; joining them is immediate.
    tasks_.remove_if([](Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
      return true;
    } catch (const std::system_error& e) {
      // Out of threads (RLIMIT_NPROC, a unit's TasksMax): the work is
      // lost, the agent is not.
      failed = e.what();
    }
  }
  if (logger_) logger_->Printf("task not started: {}", failed);
  return false;
}

bool TaskGroup::Go(TaskLimit& limit, std::function<void()> fn) {
  if (limit.running_.fetch_add(1) >= limit.max_) {
    limit.running_.fetch_sub(1);
    if (limit.dropped_.fetch_add(1) == 0 && logger_) {
      logger_->Printf("{}: {} already running — dropped", limit.what_, limit.max_);
    }
    return false;
  }
  if (uint64_t n = limit.dropped_.exchange(0); n > 0 && logger_) {
    logger_->Printf("{}: {} dropped while {} were running", limit.what_, n, limit.max_);
  }
  // The place is given back when the function goes, run or not.
  std::shared_ptr<void> place(nullptr, [&limit](void*) { limit.running_.fetch_sub(1); });
  return Go([fn = std::move(fn), place = std::move(place)] { fn(); });
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) {
        closed_ = true;
        return;
      }
      batch.swap(tasks_);
    }
    batch.clear();  // joins; tasks they started meanwhile come in the next batch
  }
}

size_t TaskGroup::Running() {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](Task& t) { return !t.done->load(); }));
}

// ---- construction ------------------------------------------------------------

Agent::Agent(config::Config cfg, std::string cfgPath, std::string version, Options opts)
    : cfgPath_(std::move(cfgPath)),
      version_(std::move(version)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : RealClock()),
      cfg_(std::move(cfg)),
      logger_("[agent] "),
      workCtx_(base::Context::WithCancel(base::Context::Background())) {}

std::unique_ptr<Agent> New(config::Config cfg, std::string cfgPath, std::string version, Options opts) {
  if (cfg.Deactivated) {
    base::Logger std("", opts.stdLogger ? opts.stdLogger : base::StderrSink());
    std.Print(
        "[agent] Este agente foi permanentemente desativado pelo administrador. Para reativar entre em "
        "contato com o suporte e reinstale o agente.");
    std::exit(1);
  }
  std::unique_ptr<Agent> a(new Agent(std::move(cfg), std::move(cfgPath), std::move(version), std::move(opts)));
  a->construct();
  return a;
}

void Agent::construct() {
  const config::Config cfg = configCopy();
  auto sink = logbuf::NewSink({cfg.LogLevel, cfg.LogFile, opts_.stdoutFD, opts_.stdLogger});
  logBuf_ = sink.ring;
  logWriter_ = sink.writer;
  logger_ = base::Logger("[agent] ", logWriter_);
  tasks_.SetLogger(logger_);

  const std::string dir = base::DirOf(cfgPath_);
  const std::string storePath = printerstore::DefaultStorePath(cfgPath_);
  if (auto loaded = printerstore::Store::Load(storePath); !loaded) {
    logger_.Printf("printerstore: failed to load {}: {} — starting with empty store", storePath, loaded.error());
    printerStore_ = printerstore::Store::New(storePath);
  } else {
    printerStore_ = std::move(*loaded);
    logger_.Printf("printerstore: loaded {} printer identit(ies) from {}", printerStore_->Count(), storePath);
  }
  if (auto s = printerStore_->Sanitize(); s.changed > 0) {
    logger_.Printf("printerstore: {} identidade(s) com MAC nulo limpa(s), {} ficaram sem identidade física", s.changed,
                   s.withoutIdentity);
    if (auto err = printerStore_->Save()) logger_.Printf("printerstore: failed to save after sanitize: {}", err);
  }

  catalog_ = profile::NewStore(dir + "/catalog.json", cfg.ServerURL, cfg.AgentToken, logWriter_);
  catalog_->LoadCache();
  fleet_ = fleet::NewStore(dir + "/fleet.json", cfg.ServerURL, cfg.AgentToken, logWriter_);
  if (auto err = fleet_->LoadCache()) logger_.Printf("fleet: failed to load cache: {} — starting empty", err);

  scanner_ = std::make_unique<scanner::Scanner>(base::Logger("[scanner] ", logWriter_), opts_.resolver);
  collector_ = std::make_unique<collector::Collector>(logWriter_);
  collector_->WalkMaxOIDs = static_cast<int>(std::min<int64_t>(cfg.EffectiveWalkMaxOids(), INT32_MAX));
  actions_ = std::make_unique<action::Runner>(action::New(logWriter_));
  isCollector_.store(true);

  if (int n = seedKnownPrinters(now()); n > 0) {
    logger_.Printf("printerstore: {} impressora(s) semeada(s) na lista de coleta a partir de printers.json", n);
  }
}

Agent::~Agent() {
  // Nobody is left to hear a failed stop here; a caller that cares stops first.
  static_cast<void>(Stop());
  tasks_.Wait();
}

// ---- configuration -----------------------------------------------------------

config::Config Agent::configCopy() const {
  std::shared_lock lk(cfgMu_);
  return cfg_;
}

std::string Agent::instanceID() const {
  std::shared_lock lk(cfgMu_);
  return cfg_.InstanceID;
}

base::Error Agent::updateConfig(const std::function<void(config::Config&)>& fn) {
  std::unique_lock lk(cfgMu_);
  fn(cfg_);
  return config::Save(cfgPath_, cfg_);
}

// ---- start and stop ----------------------------------------------------------

base::Error Agent::Start() {
  std::call_once(startOnce_, [this] {
    tasks_.Go([this] { RepairInstallPermissions(); });
    const config::Config cfg = configCopy();
    client_ = ws::NewClient(
        cfg.ServerURL, "/pm-agents",
        [this](const std::string& event, std::string data) { handleServerMessage(event, data); }, logWriter_,
        opts_.link);
    tunnel_ = tunnel::New(std::make_shared<LinkSender>(client_.get()), logWriter_);
    client_->SetOnConnect([this] { onConnected(); });
    apiProvider_ = std::make_shared<APIProvider>(this, now());
    apiServer_ = api::NewServer(apiProvider_, logger_, opts_.apiAddress);
    apiServer_->Start();
    if (cfg.LocalActions) {
      logger_.Print("localActions ativo: ações físicas aceites sem autenticação na API local — só em bancada");
    }
    tasks_.Go([this] { run(); });
  });
  return {};
}

base::Error Agent::Stop() {
  closeStopCh();
  if (apiServer_) apiServer_->Stop();
  if (client_) client_->Stop();
  return {};
}

void Agent::closeStopCh() {
  std::call_once(stopOnce_, [this] {
    stop_.request_stop();
    workCtx_.Cancel();
  });
}

bool Agent::sleepFor(base::Duration d) { return clock_->SleepUntil(stop_.get_token(), monotonic() + d); }

// ---- main loop ---------------------------------------------------------------

bool Agent::linkConnected() const { return client_ && client_->IsConnected(); }

void Agent::run() {
  tasks_.Go([this] { client_->Run(); });
  const Periods& p = opts_.periods;
  // Due times on the monotonic clock: a wall clock stepped back would
  // silence the agent for the step, one stepped forward would hurry it.
  auto t = monotonic();
  auto nextBeat = t + p.heartbeat, nextLogs = t + p.logs, nextSchedule = t + p.schedule;
  for (;;) {
    if (clock_->SleepUntil(stop_.get_token(), std::min({nextBeat, nextLogs, nextSchedule}))) return;
    t = monotonic();
    if (t >= nextBeat) {
      nextBeat = t + p.heartbeat;
      if (linkConnected()) sendHeartbeat();
    }
    if (t >= nextLogs) {
      nextLogs = t + p.logs;
      if (linkConnected()) sendLogs();
    }
    if (t >= nextSchedule) {
      nextSchedule = t + p.schedule;
      scheduleCheck(now(), t, linkConnected());
    }
  }
}

void Agent::scheduleCheck(base::Time t, base::Clock::time_point mono, bool connected) {
  if (!shouldScheduledCollect(t)) return;
  if (!isCollector_.load()) {
    if (!standbySkipLogged_.exchange(true)) {
      logger_.Print("coleta agendada ignorada: este PC está em espera (outro PC lê a rede)");
    }
    return;
  }
  auto [silence, silent] = serverSilence(mono, connected);
  if (!silent) return;
  const auto sched = configCopy().CollectSchedule.value_or(config::DefaultCollectSchedule());
  logger_.Printf("servidor silencioso há {}; coleta local (hour={} debugMode={})",
                 base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence)),
                 localCalendar(t).tm_hour, sched.DebugMode);
  lastScheduledCollectAt_ = t;
  tasks_.Go([this] { runCollect(); });
}

bool Agent::shouldScheduledCollect(base::Time t) const {
  const auto sched = configCopy().CollectSchedule.value_or(config::DefaultCollectSchedule());
  if (sched.DebugMode) {
    return lastScheduledCollectAt_.IsZero() || Sub(t, lastScheduledCollectAt_) >= 300s;
  }
  const struct tm cal = localCalendar(t);
  if (!sched.ContainsHour(cal.tm_hour)) return false;
  if (lastScheduledCollectAt_.IsZero()) return true;
  const struct tm last = localCalendar(lastScheduledCollectAt_);
  return !(last.tm_year == cal.tm_year && last.tm_mon == cal.tm_mon && last.tm_mday == cal.tm_mday &&
           last.tm_hour == cal.tm_hour);
}

std::pair<base::Duration, bool> Agent::serverSilence(base::Clock::time_point mono, bool connected) const {
  const int64_t last = lastServerActivityMono_.load();
  if (!connected || last == 0) return {base::Duration::zero(), false};
  const base::Duration d(std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count() - last);
  return {d, d > 30min};
}

// ---- heartbeat and logs --------------------------------------------------------

nlohmann::ordered_json Agent::heartbeatPayload() {
  nlohmann::ordered_json p;
  p["instanceId"] = instanceID();
  p["localIp"] = localIP();
  p["agentVersion"] = version_;
  p["gatewayMAC"] = gatewayMAC();
  if (const std::string sha = base::kRevision; !sha.empty()) p["buildSha"] = sha;
  if (auto stats = collectionStats_.take()) p["collectionStats"] = ToJSON(*stats);
  if (catalog_) p["catalogVersion"] = catalog_->Version();
  auto subnets = localSubnets();
  if (subnets.size() > 16) subnets.resize(16);
  p["subnets"] = subnets.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(subnets);
  return p;
}

void Agent::sendHeartbeat() { client_->Send("agent:heartbeat", heartbeatPayload()); }

void Agent::sendLogs() {
  LinkSender s(client_.get());
  logbuf::SendLogs(*logBuf_, s, instanceID());
}

// ---- machine -------------------------------------------------------------------

std::string Agent::hostname() const {
  auto h = opts_.host.hostName ? opts_.host.hostName() : platform::HostName();
  return h && !h->empty() ? *h : "unknown";
}

std::string Agent::localIP() const {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "0.0.0.0";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  std::string out = "0.0.0.0";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, opts_.host.routeTarget.c_str(), &to.sin_addr) == 1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    out = text;
  }
  close(fd);
  return out;
}

std::vector<std::string> Agent::localSubnets() const {
  return opts_.host.interfaces ? scanner::LocalSubnets(*opts_.host.interfaces) : scanner::LocalSubnets();
}

std::string Agent::gatewayMAC() const {
  return opts_.host.gatewayMAC ? opts_.host.gatewayMAC() : gateway::GetDefaultGatewayMAC();
}

api::MachineInfo Agent::GetMachineInfo() const { return api::MachineInfo{hostname(), localIP(), osVersion()}; }

std::string osVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return "linux/amd64";
  std::string arch = u.machine;
  if (arch == "x86_64")
    arch = "amd64";
  else if (arch == "aarch64")
    arch = "arm64";
  else if (arch == "i686" || arch == "i386")
    arch = "386";
  return base::ToLowerASCII(u.sysname) + "/" + arch;
}

std::string hashEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return "";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(v, std::char_traits<char>::length(v), d, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// ---- last readings ---------------------------------------------------------------

std::optional<std::map<std::string, HeldReading>> Agent::GetLastPrinterReadings() const {
  std::shared_lock lk(readingsMu_);
  if (lastPrinterReadings_.empty()) return std::nullopt;
  return std::map<std::string, HeldReading>(lastPrinterReadings_.begin(), lastPrinterReadings_.end());
}

HeldReading Agent::lastReadingFor(const std::string& ip) const {
  std::shared_lock lk(readingsMu_);
  auto it = lastPrinterReadings_.find(ip);
  return it == lastPrinterReadings_.end() ? nullptr : it->second;
}

void Agent::storeReading(const collector::PrinterReading& r) {
  // The change test, the catalog's hints and the local API read only the
  // scalar fields; a full walk alone is about 0.5 MB a printer.
  auto held = std::make_shared<collector::PrinterReading>(r);
  held->RawSnmp = {};
  held->RawSnmpFull = {};
  held->Consumables = {};
  held->Counters = {};
  held->CollectedAt = now();
  if (!r.RawSnmpFull.empty()) walkStored_ = true;
  std::unique_lock lk(readingsMu_);
  lastPrinterReadings_[r.IP] = std::move(held);
  printersChanged();
}

void Agent::releaseWalkMemory() {
  // The allocator keeps what the walks' many small values freed for the
  // process; nothing of them is needed until the next walk.
  if (walkStored_.exchange(false)) malloc_trim(0);
}

void Agent::dropReading(const std::string& ip) {
  std::unique_lock lk(readingsMu_);
  lastPrinterReadings_.erase(ip);
  printersChanged();
}

std::shared_ptr<const std::vector<tmpl::Template>> Agent::templates() const {
  std::lock_guard lk(templatesMu_);
  return templates_;
}

void Agent::setTemplates(std::vector<tmpl::Template> list) {
  auto next = std::make_shared<const std::vector<tmpl::Template>>(std::move(list));
  std::lock_guard lk(templatesMu_);
  templates_ = std::move(next);
}

}  // namespace corvane::svc

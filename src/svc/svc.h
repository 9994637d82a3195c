#pragma once

// The agent service core: the Agent that owns every store, client and
// runner of CorvaneService for the life of the process. New builds it (the
// stores loaded, the known-printer roster seeded); Start brings up the
// server link, the HTTP tunnel, the local API and the main loop, which sends
// heartbeats and log uploads and runs scheduled collection rounds; Stop ends
// the work. The roster of known printers with their health, the scan state,
// the marks of fully walked printers and the last readings live here too.
//
// Locks of the Agent, in the only order in which they nest:
//   printersMu_ (roster and health), then the identity store's own lock,
//   then walkedMu_ (walked marks), then readingsMu_ (last readings).
// identityMu_ (identity verification, reads a forget voids) is taken alone,
// before any of these: it may hold printersMu_ (with what nests in it), the
// store's lock, walkedMu_, readingsMu_ and cfgMu_.
// scanMu_, the statistics box's lock, templatesMu_ and cfgMu_ are leaves:
// nothing else is taken while one is held. No lock is held across network
// I/O or while waiting for the server.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "action/action.h"
#include "api/api.h"
#include "arp/arp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "collector/collector.h"
#include "config/config.h"
#include "fleet/fleet.h"
#include "logbuf/logbuf.h"
#include "platform/netif.h"
#include "printerstore/printerstore.h"
#include "profile/store.h"
#include "scanner/scanner.h"
#include "template/template.h"
#include "tunnel/tunnel.h"
#include "updater/updater.h"
#include "ws/ws.h"

namespace corvane::svc {

namespace detail {
struct AgentAccess;  // tests reach the internals through this

// What the restart helper runs: the service's start through this
// executable's -action start, or the same executable with `ownArgs` in
// process mode.
std::vector<std::string> relaunchCommand(bool asService, const std::string& exe,
                                         const std::vector<std::string>& ownArgs, const std::string& cfgPath);
// The POSIX sh script of the restart helper under systemd: it waits until
// its descriptor 3, a pipe held open by the old process alone, reads its
// end (at most a minute), then becomes argv.
std::string systemdRelaunchScript(const std::vector<std::string>& argv);
// Whether the restart goes through the service manager: the check's answer;
// when the check failed, logged, and yes.
bool serviceMode(const base::Logger& log, const base::Result<bool>& detected);
}  // namespace detail

// The agent's time. Tests hand in a clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock, only for what a person or the server reads: the
  // schedule's local hours and the time marks of payloads, records and logs.
  virtual base::Time Now() const = 0;
  // The monotonic clock of the main loop's due times and every wait, which a
  // stepped wall clock never moves.
  virtual base::Clock::time_point Monotonic() const = 0;
  // Returns when Monotonic() has reached `until` or stop is requested,
  // whichever is first; true when stop was requested.
  virtual bool SleepUntil(std::stop_token stop, base::Clock::time_point until) = 0;
};
// Wall-clock time, the steady clock and real waits.
std::shared_ptr<Clock> RealClock();

// Periods of the main loop; each tick first fires one period after the
// loop starts and is then re-armed one period after it fired.
struct Periods {
  base::Duration heartbeat = std::chrono::seconds(30);
  base::Duration logs = std::chrono::seconds(30);
  base::Duration schedule = std::chrono::seconds(60);
};

// What the agent reads of the machine it runs on. Tests hand in their own,
// so that answers never depend on the machine.
struct Host {
  std::function<base::Result<std::string>()> hostName;  // null: platform::HostName
  const platform::NetInterfaces* interfaces = nullptr;  // null: the system's
  std::function<std::string()> gatewayMAC;              // null: gateway::GetDefaultGatewayMAC
  std::function<base::Result<std::string>()> userName;  // null: the account the agent runs under
  // localIP takes the address of the route towards this one (no datagram
  // is ever sent to it).
  std::string routeTarget = "1.1.1.1";
};

// The line where "device_action" commands wait for one of the eight action
// workers. A command that finds it holding `commands`, or that would take
// its JSON text past `bytes`, is refused at once. A command is one server
// message of up to 16 MiB, so the defaults keep a few of the largest.
struct ActionLine {
  size_t commands = 256;
  size_t bytes = size_t{64} << 20;
};

// Everything the defaults of which a test or a benchmark may change.
struct Options {
  std::shared_ptr<Clock> clock;  // null: RealClock()
  Periods periods;
  Host host;
  ActionLine actionLine;
  std::string apiAddress = std::string(api::kDefaultAddress);
  ws::Options link;                                    // the server link's clock and time limits
  const scanner::ReverseResolver* resolver = nullptr;  // null: the system resolver
  int stdoutFD = 1;                                    // the log sink's standard-output member
  std::shared_ptr<base::LogSink> stdLogger;            // the process's standard logger; null: stderr
  // The running executable, whose folder is the install folder ("":
  // /proc/self/exe), and a hook told every update state the agent sets.
  std::string selfPath;
  std::function<void(const std::string& state, const std::string& errText)> onUpdateState;
};

// Statistics of one finished collection round, as the heartbeat carries them.
struct CollectionStats {
  int64_t ScannedIps = 0;    // "scannedIps": printers in the roster when the round began
  int64_t RespondedIps = 0;  // "respondedIps"
  int64_t SnmpTimeouts = 0;  // "snmpTimeouts": printers that gave no reading
  int64_t SnmpErrors = 0;    // "snmpErrors": readings without any raw SNMP value
  int64_t DurationMs = 0;    // "durationMs"
  int64_t DevicesRead = 0;   // "devicesRead": readings with at least one raw SNMP value
  std::string CollectedAt;   // "collectedAt": UTC, RFC 3339 without fraction
  friend bool operator==(const CollectionStats&, const CollectionStats&) = default;
};
nlohmann::ordered_json ToJSON(const CollectionStats& s);

// The running counts of one round.
struct RoundCounter {
  base::Time start;
  int64_t scanned = 0, responded = 0, noResponse = 0, noSNMP = 0, read = 0;
  CollectionStats finish(base::Time end) const;
};

// Statistics of the last finished round that no heartbeat carried yet: a
// newer round replaces them, the next heartbeat takes them.
class CollectionStatsBox {
 public:
  void set(CollectionStats s);
  std::optional<CollectionStats> take();

 private:
  std::mutex mu_;
  std::optional<CollectionStats> last_;  // guarded by mu_
};

// A copy of one printer's health for the local API.
struct KnownPrinterHealth {
  int64_t ConsecutiveFailures = 0;
  base::Time LastSuccessAt;  // zero when none is known
  base::Time KnownSince;
  friend bool operator==(const KnownPrinterHealth&, const KnownPrinterHealth&) = default;
};

// One last reading, shared and never changed once stored.
using HeldReading = std::shared_ptr<const collector::PrinterReading>;

// A bound on the tasks of one kind of work that a peer can ask for: at most
// `max` run at once; what comes beyond is dropped.
class TaskLimit {
 public:
  // `what` names the work in the log lines of the drops.
  TaskLimit(std::string what, size_t max) : what_(std::move(what)), max_(max) {}

 private:
  friend class TaskGroup;
  const std::string what_;
  const size_t max_;
  std::atomic<size_t> running_{0};
  std::atomic<uint64_t> dropped_{0};  // since the last task of this kind started
};

// The tasks of the agent: each runs on a thread of its own; finished ones
// are reaped when a new one starts, and Wait joins every one (tasks started
// meanwhile included). After Wait, Go runs nothing.
class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }
  // Where the group reports what it could not start; nowhere until set.
  void SetLogger(base::Logger logger);
  // Starts fn on a thread of its own. False, and fn dropped unrun, after
  // Wait or when no thread can be made (a task limit of the system), which
  // is logged: "task not started: <why>".
  bool Go(std::function<void()> fn);
  // As Go, unless `limit` tasks of its kind run already: then fn is dropped,
  // and the first drop of a run of them is logged ("<what>: <max> already
  // running — dropped"), their count when the kind starts a task again.
  bool Go(TaskLimit& limit, std::function<void()> fn);
  void Wait();
  size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;               // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::optional<base::Logger> logger_;  // set before any task starts
};

// Work of one kind that server events ask for again and again: one run at
// a time, on a task of its own, and of what is asked meanwhile only the
// latest is kept, to run once after it. No thread is made per ask.
template <class T>
class Coalesced {
 public:
  // Keeps `v` as the next to run, in place of one not yet taken, and starts
  // the runner unless it runs already. The runner first calls `settle`
  // (none: nothing), which may wait for later asks and gives true to give
  // up (the stop came); then it takes the latest ask and runs it, until
  // none is left or `stop` is requested.
  void Post(TaskGroup& tasks, std::stop_token stop, T v, std::function<void(T&)> run,
            std::function<bool()> settle = {}) {
    {
      std::lock_guard lk(mu_);
      next_ = std::move(v);
      if (running_) return;
      running_ = true;
    }
    bool started = tasks.Go([this, stop, run = std::move(run), settle = std::move(settle)] {
      auto finished = [this, &stop](bool gaveUp) {
        std::lock_guard lk(mu_);
        if (!gaveUp && next_ && !stop.stop_requested()) return false;
        running_ = false;
        next_.reset();
        return true;
      };
      while (!finished(false)) {
        if (finished(settle && settle())) return;
        std::optional<T> mine;
        {
          std::lock_guard lk(mu_);
          mine.swap(next_);
        }
        run(*mine);
      }
    });
    if (!started) {
      std::lock_guard lk(mu_);
      running_ = false;
      next_.reset();
    }
  }

 private:
  std::mutex mu_;          // a leaf
  bool running_ = false;   // guarded by mu_
  std::optional<T> next_;  // guarded by mu_
};

class APIProvider;

// The part of the server link that nickname and ignore requests use.
class NicknameWire {
 public:
  virtual ~NicknameWire() = default;
  virtual bool IsConnected() const = 0;
  // Sends an event that asks for an acknowledgement; the acknowledgement's
  // raw JSON ("" when it carries none), or why none came.
  virtual base::Result<std::string> SendAck(const base::Context& ctx, const std::string& event,
                                            const nlohmann::ordered_json& payload) = 0;
};

// The wire of an agent without a link: never connected, and every send
// fails with "sem conexão com o servidor — tente novamente em instantes".
class OfflineWire : public NicknameWire {
 public:
  bool IsConnected() const override { return false; }
  base::Result<std::string> SendAck(const base::Context& ctx, const std::string& event,
                                    const nlohmann::ordered_json& payload) override;
};
// --- identity verification ---

enum class IdentityDecision { Learn = 0, Confirmed = 1, Swap = 2 };

// The identity a reading replaced: "previousIdentity" of the reading event.
struct IdentitySwap {
  std::string previousSerial;             // left out when empty
  std::vector<std::string> previousMacs;  // left out when empty
  std::string reason;                     // "serial" or "mac"
  base::Time detectedAt;                  // RFC 3339 with fraction and offset
};
nlohmann::ordered_json ToJSON(const IdentitySwap& s);

using OptIdentity = std::optional<printerstore::PrinterIdentity>;

// Both serials non-blank and different (trimmed, without case); else the
// ARP MAC, when known, missing from the stored MACs.
bool identityDiverges(const printerstore::PrinterIdentity& stored, const std::string& arpMAC,
                      const std::string& serial);
// No interface MACs when an identity is stored and does not diverge;
// otherwise what readIfaces gives.
std::vector<std::string> identityEvidence(const OptIdentity& stored, const std::string& arpMAC,
                                          const std::string& serial,
                                          const std::function<std::vector<std::string>()>& readIfaces);
// The decision and its reason ("serial", "mac" or "").
std::pair<IdentityDecision, std::string> decideIdentity(const OptIdentity& stored, const std::string& arpMAC,
                                                        const std::vector<std::string>& ifaceMACs,
                                                        const std::string& serial);
// Trimmed lower-case forms, empty ones left out.
std::unordered_set<std::string> macSet(const std::vector<std::string>& macs);
// Trimmed entries, empty ones left out, each MAC (without case) once in the
// form it first came in, in order.
std::vector<std::string> dedupMACs(const std::vector<std::string>& macs);
// The MACs to report with a reading.
std::vector<std::string> readingMACs(IdentityDecision d, const OptIdentity& stored, const std::string& arpMAC,
                                     const std::vector<std::string>& ifaceMACs);
// Whether list holds mac, both sides trimmed and lower-cased.
bool containsMAC(const std::vector<std::string>& list, const std::string& mac);

// The "agent:printer:reading" payload: twelve keys always, the others when
// they hold something; every text valid UTF-8 (invalid bytes replaced).
nlohmann::ordered_json buildReadingPayload(const std::string& instanceID, const collector::PrinterReading& r,
                                           const std::vector<std::string>& macs,
                                           const std::optional<IdentitySwap>& swap);

class Agent {
 public:
  // Ends the work (Stop) and joins every task the agent started.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start hook: builds the server link, the tunnel and the local API,
  // starts the API and the main loop. Never fails; only the first call
  // does anything.
  base::Error Start();
  // The stop hook: raises the stop signal, stops the local API (running
  // requests get up to 5 s) and the server link. Waits for nothing else.
  base::Error Stop();

  api::MachineInfo GetMachineInfo() const;
  // Copies of the pointers of every held reading; none when none is held.
  std::optional<std::map<std::string, HeldReading>> GetLastPrinterReadings() const;
  std::map<std::string, KnownPrinterHealth> GetKnownPrinterHealth() const;
  api::ScanStatus ScanStatus() const;

  // Probes one address on the user's request, admits a printer to the
  // roster and reads it at once. Errors only "scanner indisponível" and an
  // already ended ctx; every other outcome is a result with its Message.
  base::Result<api::AddPrinterResult> AddPrinterByIP(const base::Context& ctx, const std::string& ip);
  // Forgets the printer on this machine: roster, identity store, walked
  // mark and last reading. True when the roster or the store held it.
  bool ForgetPrinterLocal(const std::string& ip);

  // Opens a support session for the user, completing the machine record
  // (a new one when none is given) with this machine's host name, system
  // and account where they are empty.
  base::Result<fleet::SupportSession> RequestSupport(const base::Context& ctx,
                                                     const std::optional<std::string>& deviceID,
                                                     const std::string& userName, const std::string& userIdentifier,
                                                     const std::string& category, const std::string& description,
                                                     std::optional<fleet::SupportMachine> machine);

  // Hands a published update to CorvaneUpdate.exe; reason "agent:update" or
  // "tray". ErrUpdateInProgress while one is applied; errUpdaterMissing (or
  // a wrap of it) when the installer is not in the install folder.
  base::Error ApplyPublishedUpdate(const std::string& reason);
  // Gives the three executables of the install folder their modes back;
  // runs as the first task of Start.
  void RepairInstallPermissions();

 private:
  friend std::unique_ptr<Agent> New(config::Config, std::string, std::string, Options);
  friend struct detail::AgentAccess;
  friend class APIProvider;

  // The health of one roster address; reached only under printersMu_.
  struct PrinterHealth {
    int64_t consecutiveFailures = 0;
    base::Time lastSuccessAt;
    base::Time knownSince;
    base::Time silenceReference() const { return lastSuccessAt.IsZero() ? knownSince : lastSuccessAt; }
  };

  struct ScanState {
    bool running = false;
    base::Time startedAt, finishedAt;
    std::vector<std::string> subnets;
    int64_t subnetsDone = 0, hosts = 0, printers = 0, newPrinters = 0;
    std::string lastError, source;
  };

  Agent(config::Config cfg, std::string cfgPath, std::string version, Options opts);
  void construct();

  // --- configuration (cfgMu_) ---
  config::Config configCopy() const;
  std::string instanceID() const;
  // Runs fn on the record and saves config.json, both under the exclusive
  // lock; the save's error.
  base::Error updateConfig(const std::function<void(config::Config&)>& fn);

  // --- stop, waits, tasks ---
  void closeStopCh();
  // Waits d unless the stop signal comes first; true when it came.
  bool sleepFor(base::Duration d);
  base::Time now() const { return clock_->Now(); }
  base::Clock::time_point monotonic() const { return clock_->Monotonic(); }
  // monotonic() in nanoseconds, as the atomic marks hold it.
  int64_t monoNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic().time_since_epoch()).count();
  }

  // --- main loop and heartbeat ---
  void run();
  // `now` for the schedule's local hours, `mono` for the server's silence.
  void scheduleCheck(base::Time now, base::Clock::time_point mono, bool connected);
  bool shouldScheduledCollect(base::Time now) const;
  std::pair<base::Duration, bool> serverSilence(base::Clock::time_point mono, bool connected) const;
  bool linkConnected() const;
  void sendHeartbeat();
  nlohmann::ordered_json heartbeatPayload();
  void sendLogs();

  // --- machine ---
  std::string hostname() const;
  std::string localIP() const;
  std::vector<std::string> localSubnets() const;
  std::string gatewayMAC() const;

  // --- server events (the dispatcher and the connection hook) ---
  void handleServerMessage(const std::string& event, const std::string& data);
  void onConnected();
  // The end of the install block (local) and whether it is still ahead.
  std::pair<base::Time, bool> installBlocked() const;
  void sendInstall();
  void sendRegister();
  nlohmann::ordered_json enrolmentPayload(bool install) const;
  void handleServerError(const std::string& raw);
  void handleUpdate(const std::string& raw);
  void handleInstalled(const std::string& raw);
  void handleRegistered(const std::string& raw);
  // Replaces the template list with a non-empty one from the server.
  void acceptTemplates(std::vector<tmpl::Template> list);
  // The catalog and fleet refreshes of an enrolment answer, and the initial
  // scan once per process.
  void afterEnrolment(const std::string& reason);
  void handleDeactivated();
  void handleScanTrigger(const std::string& raw);
  void handleHeartbeatAck(const std::string& raw);
  void handleResetGateway();
  void scheduleInitialScan();
  void refreshCatalog(const std::string& reason);
  // refreshCatalog on a task; while one runs, the latest reason asked
  // meanwhile runs once after it.
  void startCatalogRefresh(const std::string& reason);
  void applyCollectorRole(bool collector);
  void runForgetPrinter(const std::string& raw);
  void applyUpdateV1(const updater::Payload& p);
  // Schedules the relaunch, stops the work and ends the process (0); on a
  // failure to schedule, logs it and goes on.
  void restartProcess();
  // Flushes what is buffered and ends the process at once, from any task.
  [[noreturn]] void exitProcess(int code);

  // --- fleet and session names ---
  void refreshFleet(const std::string& reason);
  // refreshFleet on a task; while one runs, the latest reason asked
  // meanwhile runs once after it.
  void startFleetRefresh(const std::string& reason);
  // Takes customerName and companyName of an enrolment answer; true when
  // the configuration changed (the caller saves it).
  bool rememberSessionNames(const std::string& raw);
  // The link's wire once Start made the link, else an offlineWire.
  std::shared_ptr<NicknameWire> linkWire();
  // Checks the nickname, applies it to the fleet cache and sends it; waits
  // up to 3 s for the acknowledgement, which is handled on its own task
  // (applyNicknameAck) whenever it comes. The error's text is the user's.
  base::Error sendDeviceNickname(std::shared_ptr<NicknameWire> wire, const std::string& deviceID,
                                 const std::string& nickname);
  void applyNicknameAck(const std::string& deviceID, const std::string& nickname, const std::string& ack,
                        const base::Error& sendErr);
  // Asks the server to ignore the device and, once it accepts, drops it
  // from the fleet cache and forgets its address here. The error's text is
  // the user's.
  base::Error sendDeviceIgnore(NicknameWire& wire, const std::string& deviceID);

  // --- scans and server commands ---
  // Claims the scan with `source` and runs it in the calling task.
  void runScanFrom(const std::string& source, bool collectAfter);
  // Runs a scan that is already claimed.
  void runScanWith(bool collectAfter);
  // "agent:command": decodes and starts the command's work as a task.
  void handleCommand(const std::string& raw);
  // Puts one "device_action" in line for the action workers, starting one
  // when fewer run than may; one that finds the line full is answered at
  // once as refused.
  void queueDeviceAction(const nlohmann::json& data);
  // An action worker: runs the waiting actions one after the other until
  // none waits.
  void runDeviceActions();
  // Runs one "device_action" and sends its result as "agent:action:result".
  void runDeviceAction(const std::string& raw);
  // Answers a "device_action" that will not run with a FAILED result that
  // says why; these results are sent in order by one task (sendRefusals).
  void refuseDeviceAction(const nlohmann::json& data, const std::string& why);
  void sendRefusals();
  // Sends "agent:action:result" with the agent's instance id in the output.
  void sendActionResult(action::Result res);

  // --- collection ---
  void runCollect();
  // The single-printer read of "agent:collect:ip" and "agent:printer:forget".
  void runCollectIP(const std::string& raw);
  std::optional<collector::PrinterReading> collectIP(const base::Context& ctx, const std::string& ip,
                                                     const std::string& sysDescr);
  std::optional<profile::Resolved> profileFor(const std::string& ip, const std::string& sysDescr) const;
  HeldReading lastReadingFor(const std::string& ip) const;
  // "agent:printer:reading", written on the current session; false (logged)
  // when it was not, so that the next round sends the printer again.
  bool sendReading(const base::Context& ctx, const collector::PrinterReading& r, const std::vector<std::string>& macs,
                   const std::optional<IdentitySwap>& swap);
  // Whether the IP's last reading was not sent; noteSent records it.
  bool readingUnsent(const std::string& ip) const;
  void noteSent(const std::string& ip, bool sent);
  // Holds what is read back from a reading (its scalar fields), not its
  // values, rows or walk.
  void storeReading(const collector::PrinterReading& r);
  void dropReading(const std::string& ip);
  // Gives the memory of the round's full walks back to the system once a
  // reading with one was stored since the last call.
  void releaseWalkMemory();
  std::shared_ptr<const std::vector<tmpl::Template>> templates() const;
  void setTemplates(std::vector<tmpl::Template> list);

  api::AddPrinterResult addPrinter(const base::Context& ctx, const std::string& ip);

  // --- identity verification (identityMu_) ---
  // One read of a printer, from before the collector is asked until what it
  // learned is kept. A forget of the printer meanwhile voids it: a forget
  // wins over a read that began before it, so nothing of that read reaches
  // printers.json, the roster, the walked marks or the held readings.
  class readTicket {
   public:
    readTicket(Agent& a, const std::string& ip);
    ~readTicket();
    readTicket(const readTicket&) = delete;
    readTicket& operator=(const readTicket&) = delete;

   private:
    friend class Agent;
    Agent& a_;
    std::list<std::pair<std::string, bool>>::iterator it_;  // the address, voided
  };
  // Runs `keep` under identityMu_ unless a forget voided `t`; false then.
  bool keepRead(const readTicket& t, const std::function<void()>& keep);
  // Voids the reads of `ip` under way; a forget calls it before it erases.
  void voidReads(const std::string& ip);
  // Checks a successful reading of `ip` against the stored identity and
  // learns, confirms or replaces it; the MACs to report and, after a swap,
  // the previous identity. Changes nothing when a forget voided `ticket`.
  std::pair<std::vector<std::string>, std::optional<IdentitySwap>> verifyIdentity(
      const std::string& ip, const std::string& desc, const std::string& gwMAC,
      const collector::PrinterReading& reading, const readTicket* ticket = nullptr);
  // Trusts a gateway seen behind a confirmed printer; `lastGatewayMAC` as
  // the store held it before this read.
  void autoTrustGateway(const std::string& gwMAC, const std::string& lastGatewayMAC);
  // --- published updates (the lease updateApplyingSince_) ---
  struct UpdaterPaths {
    std::string installer, installDir;
  };
  base::Result<std::string> executablePath() const;
  base::Result<UpdaterPaths> resolveUpdaterPaths() const;
  // The refresh, the launch and the watch of a claimed update; a task.
  void applyClaimed(int64_t claim, const UpdaterPaths& paths, const std::string& manifestURL,
                    const std::string& reason);
  void watchUpdateApply(int64_t claim, int pid);
  // Frees the lease when it still holds `claim`.
  void releaseUpdateApply(int64_t claim);
  void setUpdateState(const std::string& state, const std::string& errText);
  // Forgets the update altogether (the hook hears state "").
  void clearUpdateState();

  // --- roster (printersMu_) ---
  int seedKnownPrinters(base::Time now);
  int mergeScanResults(const std::map<std::string, std::string>& found, base::Time now);
  std::pair<std::string, bool> addKnownPrinterReporting(const std::string& ip, const std::string& desc, base::Time now);
  void addKnownPrinter(const std::string& ip, const std::string& desc, base::Time now);
  void noteCollectSuccess(const std::string& ip, base::Time now);
  bool noteCollectFailure(const std::string& ip, base::Time now);
  std::map<std::string, std::string> snapshotKnownPrinters() const;
  PrinterHealth& healthFor(const std::string& ip, base::Time now);  // printersMu_ held
  // Called after every change of the roster, a printer's health or a held
  // reading, while the changed lock is still held: the local API serves its
  // encoded printer list until this moves.
  void printersChanged() { printersVersion_.fetch_add(1, std::memory_order_acq_rel); }

  // --- scan state (scanMu_) ---
  base::Error tryStartScan(const std::string& source, base::Time now);
  void setScanSubnets(const std::vector<std::string>& subnets);
  void noteScanSubnetDone(int64_t hosts, int64_t printers, int64_t newPrinters);
  void finishScan(base::Time now, const std::string& err);

  // --- walked marks (walkedMu_) ---
  bool wasWalked(const std::string& ip) const;
  void markWalked(const std::string& ip);
  void unmarkWalked(const std::string& ip);

  const std::string cfgPath_;
  const std::string version_;
  const Options opts_;
  const std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex cfgMu_;
  config::Config cfg_;  // guarded by cfgMu_

  // The sink, the log ring and the "[agent] " logger.
  std::shared_ptr<logbuf::Buffer> logBuf_;
  std::shared_ptr<base::LogSink> logWriter_;
  base::Logger logger_;

  std::unique_ptr<printerstore::Store> printerStore_;
  std::unique_ptr<profile::Store> catalog_;
  std::unique_ptr<fleet::Store> fleet_;
  std::unique_ptr<scanner::Scanner> scanner_;
  std::unique_ptr<collector::Collector> collector_;
  std::unique_ptr<action::Runner> actions_;

  // Set by Start before the link, the API or the loop runs; fixed after.
  std::unique_ptr<ws::Client> client_;
  std::unique_ptr<tunnel::Runner> tunnel_;
  std::shared_ptr<APIProvider> apiProvider_;
  std::unique_ptr<api::Server> apiServer_;
  std::once_flag startOnce_;

  // The work stop: raised once by closeStopCh; every wait of a task ends on
  // it. workCtx_ ends with it, for the device reads of the tasks.
  std::stop_source stop_;
  base::Context workCtx_;
  std::once_flag stopOnce_;

  mutable std::mutex printersMu_;
  std::unordered_map<std::string, std::string> knownPrinters_;                     // guarded by printersMu_
  std::unordered_map<std::string, std::shared_ptr<PrinterHealth>> printerHealth_;  // guarded by printersMu_

  mutable std::shared_mutex readingsMu_;
  std::unordered_map<std::string, HeldReading> lastPrinterReadings_;  // guarded by readingsMu_
  std::unordered_set<std::string> unsentReadings_;                    // guarded by readingsMu_
  std::atomic<bool> walkStored_{false};

  // The neighbour table as the identity checks read it: once for the many
  // printers of a few seconds of a round instead of once for each.
  arp::MACCache neighbourMACs_{platform::SystemNeighbourTable(), std::chrono::seconds(2)};

  mutable std::mutex walkedMu_;
  std::unordered_set<std::string> walkedIPs_;  // guarded by walkedMu_

  mutable std::mutex scanMu_;
  ScanState scan_;  // guarded by scanMu_

  CollectionStatsBox collectionStats_;

  // Held while one verification decides and acts on what it read, so that
  // two reads of one printer never both learn or both replace its identity.
  // Taken with no other lock held; the store's, walkedMu_, readingsMu_ and
  // cfgMu_ nest inside it. Never held across network I/O.
  std::mutex identityMu_;
  std::list<std::pair<std::string, bool>> reads_;  // guarded by identityMu_; one per read under way

  mutable std::mutex templatesMu_;
  std::shared_ptr<const std::vector<tmpl::Template>> templates_;  // guarded by templatesMu_; replaced whole

  std::atomic<bool> collectRunning_{false};
  std::atomic<uint64_t> printersVersion_{1};
  bool scanInitDone_ = false;          // the link's reader task only
  base::Time lastScheduledCollectAt_;  // the main loop only
  // Marks of periods on the monotonic clock (monoNanos; 0: none), which a
  // stepped wall clock never moves: the server's last activity for the
  // schedule's silence, and the end of the install block.
  std::atomic<int64_t> lastServerActivityMono_{0};
  std::atomic<int64_t> lastHeartbeatAckUnix_{0};  // wall clock: the local API shows it
  std::atomic<bool> isCollector_{true};
  std::atomic<bool> standbySkipLogged_{false};
  std::atomic<int64_t> installBlockedUntilMono_{0};
  // What the server asks for again and again, each with its reason (or
  // payload): one at a time, the latest of the asks meanwhile after it.
  Coalesced<std::string> catalogRefresh_;
  Coalesced<std::string> fleetRefresh_;
  Coalesced<updater::Payload> updateAnnouncement_;
  // Set once a relaunch is scheduled (cleared when scheduling failed): a
  // process schedules at most one.
  std::atomic<bool> restarting_{false};
  std::atomic<int64_t> updateApplyingSince_{0};  // the lease: monoNanos of its claim, 0 when free

  // What the server may have running at once of the work of its events;
  // the tunnel bounds its own requests.
  TaskLimit singleReads_{"single-printer read", 8};  // "agent:collect:ip", a forgotten printer's re-read
  // Scans and rounds the server starts: one that runs, one that finds it
  // running and says so; what comes beyond is dropped.
  TaskLimit serverScans_{"scan", 2};
  TaskLimit serverRounds_{"collect", 2};
  // "device_action" commands waiting for one of the action workers, and
  // the results of those refused, waiting for their sender. Bounded by
  // count and bytes (opts_.actionLine, and see scan.cpp).
  std::mutex actionsMu_;                   // a leaf
  std::list<std::string> actionsWaiting_;  // guarded by actionsMu_; raw commands, in arrival order
  size_t actionsWaitingBytes_ = 0;         // guarded by actionsMu_
  size_t actionWorkers_ = 0;               // guarded by actionsMu_
  std::list<action::Result> refusals_;     // guarded by actionsMu_
  size_t refusalsBytes_ = 0;               // guarded by actionsMu_
  bool refusalSender_ = false;             // guarded by actionsMu_
  uint64_t refusedInARow_ = 0;             // guarded by actionsMu_; since one was last taken

  // Declared last: destroyed (joined) before everything the tasks use.
  TaskGroup tasks_;
};

// Builds the agent from a loaded and validated configuration. A
// deactivated configuration ends the process here with exit code 1 after
// one line on the standard logger; nothing is touched before.
std::unique_ptr<Agent> New(config::Config cfg, std::string cfgPath, std::string version, Options opts = {});

// The local API's view of the agent.
class APIProvider : public api::DataProvider {
 public:
  APIProvider(Agent* agent, base::Time startTime) : agent_(agent), startTime_(startTime) {}

  base::Result<api::AddPrinterResult> AddPrinter(const base::Context& ctx, const std::string& ip) override;
  base::Error ApplyUpdate() override;
  bool ForgetPrinter(const std::string& ip) override;
  api::FleetInfo GetFleet() override;
  std::vector<api::LogEntry> GetLogs(int64_t lines, const std::string& level) override;
  api::MachineInfo GetMachineInfo() override;
  std::vector<api::Printer> GetPrinters() override;
  api::ScanStatus GetScanStatus() override;
  api::Status GetStatus() override;
  api::UpdateInfo GetUpdateInfo() override;
  uint64_t PrintersVersion() override { return agent_->printersVersion_.load(std::memory_order_acquire); }
  base::Error IgnoreDevice(const std::string& deviceId) override;
  bool IsCollector() override;
  api::SupportOutcome RequestSupport(const api::SupportRequestBody& body) override;
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context& ctx,
                                                      const api::LocalActionRequest& req) override;
  base::Error SetDeviceNickname(const std::string& deviceId, const std::string& nickname) override;
  void Shutdown() override;
  base::Error TriggerScan() override;

  // A server-announced update: state "available".
  void SetUpdateInfo(const std::string& version, const std::string& url, const std::string& sha256);
  // Sets the update state ("applying", "failed", ...); errText is kept only
  // for "failed".
  void SetUpdateState(const std::string& state, const std::string& errText);
  // Drops the announcement and its state: nothing is left to apply.
  void ClearUpdateInfo();

 private:
  Agent* const agent_;
  const base::Time startTime_;
  mutable std::shared_mutex mu_;               // a leaf
  std::optional<api::UpdateInfo> updateInfo_;  // guarded by mu_
};

// Returned by ApplyPublishedUpdate when CorvaneUpdate.exe is not in the
// install folder; the server's update then goes the legacy way.
extern const base::Error ErrUpdaterMissing;

// Takes the update lease (0 when free, else the claim's monotonic time in
// ns) with `now`, a monotonic time, unless a claim younger than 10 minutes
// holds it.
bool claimUpdateApply(std::atomic<int64_t>& lease, base::Clock::time_point now);

// The manifest URL on the configured server: its scheme (ws → http,
// wss → https) and host with "/public/downloads/version-v2.json".
base::Result<std::string> manifestURLFor(const std::string& serverURL);

// Starts the installer in a session of its own (under systemd outside the
// service's control group) with -manifest-url, -install-dir and
// -launched-by service; it stays this process's child, to be reaped.
base::Result<int> launchUpdater(const std::string& installer, const std::string& installDir,
                                const std::string& manifestURL);

// "" when the variable is unset or empty, else the 64 lower-case hex digits
// of the SHA-256 of its value.
std::string hashEnv(const char* name);

// "<system>/<architecture>" of the running system, as Go names them
// ("linux/amd64").
std::string osVersion();

// "%dh %dm %ds" of a span, each part truncated toward zero.
std::string formatDuration(base::Duration d);

// Negative, zero or positive: two IPv4 texts (IPv4-mapped IPv6 included)
// by their bytes, so 10.0.0.9 comes before 10.0.0.10; else byte-wise.
int compareHostIPs(std::string_view a, std::string_view b);

// A reading's printer status as the local API shows it: "unknown" for an
// empty or "unknown" word, "offline" for "error" and "offline", else
// "online" (trimmed, case-blind).
std::string mapCollectStatusToAPI(std::string_view status);
// Schedules this agent's relaunch about 3 s from now, by a detached helper
// that outlives this process and then runs an argument list (never a
// shell): as a service, `CorvaneService.exe -config <cfgPath> -action start`
// (under systemd from a transient timer, outside the service's control
// group); as a plain process, the same executable with the same arguments.
// The caller ends the process soon after.
base::Error restartSelf(const base::Logger& log, const std::string& cfgPath);

// One command-line text for the log: each argument that is empty or holds a
// blank or a tab in double quotes (nothing escaped), the rest as they are,
// joined by blanks.
std::string quoteArgs(const std::vector<std::string>& args);

// The suffix that explains a host that is not a printer: " (<sysDescr>)"
// (cut at the last UTF-8 boundary at or below 80 bytes, then "…"), else
// " (só portas TCP abertas, sem SNMP)" for open ports without SNMP, else "".
std::string describeHost(const scanner::DiscoveredHost* host);

}  // namespace corvane::svc

#pragma once

// The agent's only way into SNMP (v1 and v2c over UDP 161).
//
// Callers never pick one version and community: they hand a ladder of
// dialects, and Negotiate opens a session on the first rung that answers a
// small probe, trying the target's last winner first. On a session the
// package offers a chunked GET that tolerates refused objects and a subtree
// walk; Set negotiates its own session and never touches the winners' cache.
//
// Every entry point that takes a target accepts only a plain dotted IPv4
// text ("192.168.0.10"): no host names, ports or paths.
//
// Every call that talks to an agent takes a context first. Its end wakes the
// wait for the reply in flight at once; the call then returns the context's
// error (ErrCanceled or ErrDeadlineExceeded) and sends nothing more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::snmpx {

// One rung of a ladder: an SNMP version with a community.
struct Dialect {
  uint8_t Version = 0;  // as carried in the message: 0 = v1, 1 = v2c
  std::string Community;

  // "v2c/public" for any non-zero version, "v1/private" for 0.
  std::string String() const;
  friend bool operator==(const Dialect&, const Dialect&) = default;
};

using Ladder = std::vector<Dialect>;

// The five fixed ladders, shared read-only by every caller.
extern const Ladder DefaultLadder;      // v2c/public, v1/public, v2c/private, v1/private
extern const Ladder V2CLadder;          // v2c/public, v2c/private, v1/public, v1/private
extern const Ladder V1SemanticsLadder;  // v1/public, v1/private, v2c/public, v2c/private
extern const Ladder ScanLadder;         // v2c/public, v1/public
extern const Ladder SetLadder;          // v2c/private, v1/private, v2c/public, v1/public

// The ladder for a profile's snmpDialect quirk: "V2C" and "V1_SEMANTICS"
// (case and surrounding white space ignored) pick their ladders; anything
// else, the empty text included, gives DefaultLadder.
const Ladder& LadderFor(std::string_view quirk);

// Each rung's String joined by ", "; "" for the empty ladder.
std::string DialectNames(const Ladder& ladder);

// ASN.1 type codes of variable bindings.
namespace asn {
inline constexpr uint8_t Integer = 0x02;
inline constexpr uint8_t OctetString = 0x04;
inline constexpr uint8_t Null = 0x05;
inline constexpr uint8_t ObjectIdentifier = 0x06;
inline constexpr uint8_t IPAddress = 0x40;
inline constexpr uint8_t Counter32 = 0x41;
inline constexpr uint8_t Gauge32 = 0x42;
inline constexpr uint8_t TimeTicks = 0x43;
inline constexpr uint8_t Opaque = 0x44;
inline constexpr uint8_t Counter64 = 0x46;
inline constexpr uint8_t NoSuchObject = 0x80;
inline constexpr uint8_t NoSuchInstance = 0x81;
inline constexpr uint8_t EndOfMibView = 0x82;
}  // namespace asn

// One object as the agent delivered it (or as Set sends it).
struct VarBind {
  std::string Name;  // dotted OID with a leading "." (".1.3.6.1.2.1.1.1.0")
  uint8_t Type = asn::Null;
  int64_t Int = 0;    // Integer
  uint64_t Uint = 0;  // Counter32, Gauge32, TimeTicks, Counter64
  // OctetString and Opaque: the raw bytes. ObjectIdentifier: dotted text
  // with a leading ".". IPAddress: dotted text ("10.0.0.1").
  std::string Bytes;
};

// False for the four empty types: Null, noSuchObject, noSuchInstance and
// endOfMibView.
bool IsUsable(const VarBind& vb);

// A SET that the agent refused.
struct StatusError {
  uint8_t Status = 0;  // SNMP error-status
  int Index = 0;       // error-index
  // "snmpx: SET refused: NotWritable (index 1)"
  std::string Text() const;
};

extern const base::Error ErrNoResponse;  // "snmpx: no SNMP response"
extern const base::Error ErrNoReply;     // "snmpx: no reply to SET"
// A target that is not a plain dotted IPv4 text.
extern const base::Error ErrInvalidTarget;

// An open session with one agent, owned by the task that opened it. Closes
// its socket when destroyed.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& target() const;
  const snmpx::Dialect& dialect() const;
  int MaxOids() const;         // objects per request (60)
  int MaxRepetitions() const;  // per GETBULK request (20)

  // What a device's profile may change on an open session, for the requests
  // that follow: objects per GET request, the wait of each attempt, and how
  // often a request is resent. Values below 1 (retries: below 0) are ignored.
  void SetMaxOIDs(int n);
  void SetTimeout(base::Duration wait);
  void SetRetries(int n);

  struct Impl;

 private:
  friend struct SessionAccess;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Negotiated {
  std::unique_ptr<Session> session;
  Dialect dialect;
};

// Opens a session on the first rung of the ladder that answers the probe
// (sysDescr, sysObjectID, sysUpTime), trying the target's cached winner
// first, and remembers the winner. `timeout` is the wait for each attempt;
// each request is sent at most twice. Errors: ErrNoResponse when no rung
// answers, ErrInvalidTarget (wrapped, naming the quoted target) for a target
// that is not a plain IPv4 text, the context's error when it ends first.
base::Result<Negotiated> Negotiate(const base::Context& ctx, std::string_view target, const Ladder& ladder,
                                   base::Duration timeout);

// GET of every OID (dotted, with or without a leading "."), in chunks of the
// session's objects-per-request, with per-object fallbacks for refused
// chunks. Fails as a whole only when the context ends (its error):
// otherwise unreadable objects are absent. Match the results to the request
// by Name, not by position.
base::Result<std::vector<VarBind>> Get(const base::Context& ctx, Session& session,
                                       const std::vector<std::string>& oids);

// Walks the subtree below root: GETBULK (20 repetitions) for v2c, GETNEXT for
// v1. Each binding goes to fn in order; fn ends the walk by returning an
// error, which Walk returns. The end of the subtree, endOfMibView and a v1
// noSuchName end it cleanly. An agent that answers an OID not greater than
// the previous one ends it with an error instead of looping. A root that is
// itself an instance with no subtree below yields that one object, as
// snmpwalk does. The context's end stops it with the context's error.
base::Error Walk(const base::Context& ctx, Session& session, std::string_view root,
                 const std::function<base::Error(const VarBind&)>& fn);

struct SetOutcome {
  Dialect dialect;  // the rung that answered; zero when none did
  base::Error err;
};

// Negotiates without the cache (SetLadder when ladder is null) with
// `per_rung` as the time-out, then sends one SET of vb. Errors: ErrNoResponse
// (no rung answered, zero dialect), ErrNoReply (no answer to the SET, or
// wrapping the transport error), or one carrying a StatusError detail
// (base::As<StatusError>). Before any request, with a zero dialect:
// ErrInvalidTarget (wrapped, naming the quoted target) or an error for a
// binding that cannot be sent (a name or value that is not numeric, a type
// other than the ones VarBind documents). The context's error when it ends
// first (with the answering rung once one did).
SetOutcome Set(const base::Context& ctx, std::string_view target, const Ladder* ladder, base::Duration perRung,
               const VarBind& vb);

// Negotiate followed by Get, driven by the caller's own event loop so that
// one thread can ask many targets at once. The rungs are tried in
// Negotiate's order, with the same probe, waits and resends, and the winner
// is remembered as Negotiate does; then the objects are read with Get's
// rules. Every rung uses one socket, opened by Start: only the version and
// community of the requests change from rung to rung.
//
// The caller watches fd() for reading and calls OnReadable when it is
// readable, and calls OnTimer once deadline() has passed, until done().
// Destroying it drops whatever is in flight and closes the socket.
class PendingGet {
 public:
  using Clock = std::chrono::steady_clock;

  // Sends the first request before returning. ErrInvalidTarget (wrapped)
  // for a target that is not a plain IPv4 text; ErrNoResponse when no socket
  // can be opened.
  static base::Result<std::unique_ptr<PendingGet>> Start(std::string_view target, const Ladder& ladder,
                                                         base::Duration timeout, const std::vector<std::string>& oids);
  ~PendingGet();
  PendingGet(const PendingGet&) = delete;
  PendingGet& operator=(const PendingGet&) = delete;

  int fd() const;
  std::optional<Clock::time_point> deadline() const;  // none once done
  void OnReadable();
  void OnTimer();
  bool done() const;

  // Once done: the rung that answered (none when no rung did) and what Get
  // read on it.
  const std::optional<Dialect>& dialect() const;
  const std::vector<VarBind>& bindings() const;

  struct Impl;

 private:
  explicit PendingGet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Prepares the SNMP library once, before the first session. Negotiate and Set
// call it themselves; entry points call it early, on the start-up thread,
// before starting tasks.
void Init();

}  // namespace corvane::snmpx

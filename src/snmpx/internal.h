#pragma once

// The package's own view of a session and of one request on it. Included
// only by snmpx's .cpp files and tests: it pulls in net-snmp.

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

// net-snmp spells GETBULK's fields as macros over errstat/errindex; they
// would rename Session::max_repetitions. The code below uses the real fields.
#undef non_repeaters
#undef max_repetitions

#include <memory>
#include <string>
#include <vector>

#include "snmpx/detail.h"
#include "snmpx/snmpx.h"

namespace corvane::snmpx {

namespace detail {

struct PduFree {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// What the library's callback saw for the request in flight.
struct Waiter {
  bool done = false;
  int op = 0;       // NETSNMP_CALLBACK_OP_*
  PduPtr response;  // a clone, set for a received response
};

// Outcome of one request (each attempt waits the session's time-out; the
// library resends once).
struct Reply {
  enum class Kind { kResponse, kTimeout, kTransportError, kCanceled };
  Kind kind = Kind::kTimeout;
  PduPtr pdu;         // kResponse
  std::string cause;  // kTransportError
};

// Sends pdu (owned from here on) and waits on the session's socket with
// poll() until the response, the time-out, a send failure or the end of ctx
// (kCanceled; nothing is sent once ctx has ended).
Reply Exchange(const base::Context& ctx, Session& s, netsnmp_pdu* pdu);

// A GET of the given names.
Reply GetRequest(const base::Context& ctx, Session& s, const std::vector<std::vector<uint64_t>>& names);

// ".1.3.6" for the library's sub-identifiers.
std::string OIDText(const oid* sub, size_t n);

// The response's bindings, converted.
std::vector<VarBind> Bindings(const netsnmp_pdu& pdu);

}  // namespace detail

struct Session::Impl {
  std::string target;
  snmpx::Dialect dialect;
  int maxOids = 60;
  int maxRepetitions = 20;
  long timeoutUs = 0;      // per attempt
  int retries = 1;         // resends after the first attempt
  void* handle = nullptr;  // snmp_sess_open's session; closed by ~Impl
  // Waiters of requests the wait gave up on; the library may still call
  // back into them until the session is closed.
  std::vector<std::unique_ptr<detail::Waiter>> abandoned;
  ~Impl();
};

struct SessionAccess {
  static std::unique_ptr<Session> Make(std::unique_ptr<Session::Impl> impl) {
    return std::unique_ptr<Session>(new Session(std::move(impl)));
  }
  static Session::Impl& Get(Session& s) { return *s.impl_; }
};

}  // namespace corvane::snmpx

// Library set-up, sessions and the wait for one request.
//
// net-snmp's own synchronous wait (snmp_sess_synch_response) uses select()
// with an fd_set, which breaks once the process has 1024 descriptors open.
// Requests are therefore sent with snmp_sess_async_send and awaited here with
// poll() on the session's socket, letting the library resend and time out
// through snmp_sess_timeout.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/ipv4.h"
#include "base/text.h"
#include "base/wake.h"
#include "snmpx/internal.h"
#include "snmpx/task.h"

namespace corvane::snmpx {

namespace {

const base::Logger& Log() {
  static const base::Logger* l = new base::Logger("[snmpx] ");
  return *l;
}

// snmp_sess_open and snmp_sess_close touch unlocked globals of the library
// (lazy defaults, the session list of the transport layer).
std::mutex& OpenCloseMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Communities that must not reach a log line, longest first.
struct Secrets {
  std::mutex mu;
  std::vector<std::string> list;  // guarded by mu
};
Secrets& SecretList() {
  static Secrets* s = new Secrets();
  return *s;
}

void NoteCommunity(const std::string& community) {
  if (community.empty() || community == "public") return;
  Secrets& s = SecretList();
  std::lock_guard lock(s.mu);
  if (std::find(s.list.begin(), s.list.end(), community) != s.list.end()) return;
  s.list.push_back(community);
  std::sort(s.list.begin(), s.list.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// "v2c/public" as it is; any other community hidden.
std::string LogName(const Dialect& d) {
  return d.Community == "public" ? d.String() : (d.Version != 0 ? "v2c/***" : "v1/***");
}

int OnLibraryLog(int /*major*/, int /*minor*/, void* serverarg, void* /*clientarg*/) {
  const auto* m = static_cast<const snmp_log_message*>(serverarg);
  if (m == nullptr || m->msg == nullptr || m->priority > LOG_WARNING) return 0;
  std::string_view text = base::TrimSpace(m->msg);
  if (!text.empty()) Log().Printf("net-snmp: {}", detail::Redact(text));
  return 0;
}

std::string& StateDirStore() {
  static std::string* dir = new std::string();
  return *dir;
}

// A private folder for the library's persistent files: under
// $XDG_RUNTIME_DIR when that is ours, else /tmp/corvane-<uid>/snmp, else a
// fresh temporary folder.
std::string ChoosePrivateDir() {
  const unsigned uid = geteuid();
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st {};
    if (lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) {
      std::string dir = std::string(xdg) + "/corvane-snmp";
      if (detail::EnsurePrivateDir(dir, uid)) return dir;
    }
  }
  const std::string top = "/tmp/corvane-" + std::to_string(uid);
  if (detail::EnsurePrivateDir(top, uid) && detail::EnsurePrivateDir(top + "/snmp", uid)) return top + "/snmp";
  char tmpl[] = "/tmp/corvane-snmp-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) return tmpl;
  return "";
}

int IgnoreStray(int, netsnmp_session*, int, netsnmp_pdu*, void*) { return 1; }

// The per-request callback: records the outcome for Exchange's loop. The
// library frees the response after this returns, so it is cloned.
int OnRequest(int op, netsnmp_session* /*sess*/, int /*reqid*/, netsnmp_pdu* pdu, void* magic) {
  auto* w = static_cast<detail::Waiter*>(magic);
  if (w == nullptr || w->done) return 1;
  switch (op) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
      if (pdu == nullptr || pdu->command != SNMP_MSG_RESPONSE) return 1;
      w->response.reset(snmp_clone_pdu(pdu));
      break;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
      break;
    default:
      return 1;
  }
  w->op = op;
  w->done = true;
  return 1;
}

std::string SessionErrorText(void* handle) {
  int clib = 0, snmpErr = 0;
  char* text = nullptr;
  snmp_sess_error(handle, &clib, &snmpErr, &text);
  std::string out = text != nullptr ? text : "send failed";
  std::free(text);
  return detail::Redact(base::TrimSpace(out));
}

// Opens one session and sends one request on this thread before any task
// does, so that the library's lazy globals are set while nothing races.
// The request goes to a socket of our own on the loopback.
void WarmUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  std::string peer = "udp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string community = "public";
  detail::Waiter waiter;
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = peer.data();
  s.version = SNMP_VERSION_2c;
  s.community = reinterpret_cast<u_char*>(community.data());
  s.community_len = community.size();
  s.timeout = 100000;
  s.retries = 0;
  s.callback = IgnoreStray;
  void* h = nullptr;
  {
    std::lock_guard lock(OpenCloseMutex());
    h = snmp_sess_open(&s);
  }
  if (h != nullptr) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    const oid sysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    snmp_add_null_var(pdu, sysDescr, std::size(sysDescr));
    if (snmp_sess_async_send(h, pdu, OnRequest, &waiter) == 0) {
      snmp_free_pdu(pdu);
    } else {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char buf[1500];
        (void)recv(fd, buf, sizeof buf, 0);
      }
    }
    std::lock_guard lock(OpenCloseMutex());
    snmp_sess_close(h);
  }
  close(fd);
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No MIB files and no configuration files: OIDs are numeric and every
    // setting is made here.
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    // The library still creates a few files there; keep them out of
    // /var/lib/snmp and away from other accounts.
    StateDirStore() = ChoosePrivateDir();
    if (!StateDirStore().empty()) {
      netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, StateDirStore().c_str());
    }
    // Without a registered handler the library falls back to stderr.
    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, OnLibraryLog, nullptr);
    snmp_enable_calllog();
    init_snmp("corvane");
    WarmUp();
  });
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
const std::string& Session::target() const { return impl_->target; }
const snmpx::Dialect& Session::dialect() const { return impl_->dialect; }
int Session::MaxOids() const { return impl_->maxOids; }
int Session::MaxRepetitions() const { return impl_->maxRepetitions; }

void Session::SetMaxOIDs(int n) {
  if (n >= 1) impl_->maxOids = n;
}

void Session::SetTimeout(base::Duration wait) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  if (us < 1) return;
  // The library copies its session's settings into each request it sends.
  impl_->timeoutUs = long(std::min<int64_t>(us, std::numeric_limits<long>::max() / 4));
  snmp_sess_session(impl_->handle)->timeout = impl_->timeoutUs;
}

void Session::SetRetries(int n) {
  if (n < 0) return;
  impl_->retries = std::min(n, 100);
  snmp_sess_session(impl_->handle)->retries = impl_->retries;
}

Session::Impl::~Impl() {
  if (handle != nullptr) {
    std::lock_guard lock(OpenCloseMutex());
    snmp_sess_close(handle);
  }
}

namespace detail {

std::string Redact(std::string_view line) {
  std::string out(line);
  Secrets& s = SecretList();
  std::lock_guard lock(s.mu);
  for (const std::string& secret : s.list) {
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3)) {
      out.replace(pos, secret.size(), "***");
    }
  }
  return out;
}

bool EnsurePrivateDir(const std::string& dir, unsigned uid) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::string StateDir() { return StateDirStore(); }

std::unique_ptr<Session> newSession(std::string_view target, const Dialect& d, base::Duration timeout) {
  if (!ValidTarget(target)) return nullptr;
  Init();
  auto impl = std::make_unique<Session::Impl>();
  impl->target = std::string(target);
  impl->dialect = d;
  NoteCommunity(d.Community);

  std::string peer = "udp:" + impl->target + ":161";
  std::string community = d.Community;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = peer.data();
  s.version = d.Version != 0 ? SNMP_VERSION_2c : SNMP_VERSION_1;
  s.community = reinterpret_cast<u_char*>(community.data());
  s.community_len = community.size();
  s.timeout = std::max<long>(1, long(us));
  s.retries = 1;
  // Responses of this session's requests go to the callback given with each
  // request; the session's own callback only sees strays (a late answer to
  // a resent request) and drops them.
  s.callback = IgnoreStray;
  s.callback_magic = nullptr;
  {
    std::lock_guard lock(OpenCloseMutex());
    impl->handle = snmp_sess_open(&s);
    if (impl->handle == nullptr) {
      Log().Printf("cannot open a session to {} ({}): {}", impl->target, LogName(d),
                   Redact(snmp_api_errstring(s.s_snmp_errno)));
      return nullptr;
    }
  }
  impl->timeoutUs = s.timeout;
  return SessionAccess::Make(std::move(impl));
}

bool StartRequest(Session& session, netsnmp_pdu* pdu, Waiter* w, Reply* failed) {
  Session::Impl& im = SessionAccess::Get(session);
  if (snmp_sess_async_send(im.handle, pdu, OnRequest, w) != 0) return true;
  snmp_free_pdu(pdu);
  failed->kind = Reply::Kind::kTransportError;
  failed->cause = SessionErrorText(im.handle);
  return false;
}

Reply Finish(Session& session, Waiter& w) {
  Reply reply;
  switch (w.op) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
      if (w.response) {
        reply.kind = Reply::Kind::kResponse;
        reply.pdu = std::move(w.response);
      }
      break;
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
      reply.kind = Reply::Kind::kTransportError;
      reply.cause = SessionErrorText(SessionAccess::Get(session).handle);
      break;
    default:
      reply.kind = Reply::Kind::kTimeout;
  }
  return reply;
}

int SocketOf(Session& session) {
  netsnmp_transport* transport = snmp_sess_transport(SessionAccess::Get(session).handle);
  return transport != nullptr ? transport->sock : -1;
}

std::optional<std::chrono::steady_clock::time_point> NextTimeout(Session& session) {
  Session::Impl& im = SessionAccess::Get(session);
  const int sock = SocketOf(session);
  netsnmp_large_fd_set fds;
  netsnmp_large_fd_set_init(&fds, std::max(sock + 1, FD_SETSIZE));
  int numfds = 0, block = 1;
  timeval tv{0, 0};
  snmp_sess_select_info2(im.handle, &numfds, &fds, &tv, &block);
  netsnmp_large_fd_set_cleanup(&fds);
  if (block) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

void ReadSocket(Session& session) {
  const int sock = SocketOf(session);
  if (sock < 0) return;
  netsnmp_large_fd_set fds;
  netsnmp_large_fd_set_init(&fds, std::max(sock + 1, FD_SETSIZE));
  NETSNMP_LARGE_FD_ZERO(&fds);
  netsnmp_large_fd_setfd(sock, &fds);
  snmp_sess_read2(SessionAccess::Get(session).handle, &fds);
  netsnmp_large_fd_set_cleanup(&fds);
}

void HandleTimeouts(Session& session) { snmp_sess_timeout(SessionAccess::Get(session).handle); }

void SetDialect(Session& session, const Dialect& d) {
  Session::Impl& im = SessionAccess::Get(session);
  if (im.dialect == d) return;
  NoteCommunity(d.Community);
  // The library copies the session's version and community into each
  // request it builds; the community is its own allocation.
  netsnmp_session* sp = snmp_sess_session(im.handle);
  auto* community = static_cast<u_char*>(std::malloc(d.Community.size() + 1));
  if (community == nullptr) return;
  std::memcpy(community, d.Community.c_str(), d.Community.size() + 1);
  std::free(sp->community);
  sp->community = community;
  sp->community_len = d.Community.size();
  sp->version = d.Version != 0 ? SNMP_VERSION_2c : SNMP_VERSION_1;
  im.dialect = d;
}

void Abandon(Session& session, std::unique_ptr<Waiter> w) {
  SessionAccess::Get(session).abandoned.push_back(std::move(w));
}

Reply Exchange(const base::Context& ctx, Session& session, netsnmp_pdu* pdu) {
  Session::Impl& im = SessionAccess::Get(session);
  Reply reply;
  if (ctx.Done()) {
    snmp_free_pdu(pdu);
    reply.kind = Reply::Kind::kCanceled;
    return reply;
  }
  // Beside the session's socket in the poll set: the context's end wakes
  // the wait at once.
  const base::ContextFd ended(ctx);
  // A waiter per request: if the wait below gives up before the library
  // does, the library may still call back later, so an abandoned waiter
  // lives on with the session.
  auto waiter = std::make_unique<Waiter>();
  if (!StartRequest(session, pdu, waiter.get(), &reply)) return reply;
  const int sock = SocketOf(session);
  // The library resends once and then reports the time-out; this bound only
  // guards against a request it never reports.
  const auto giveUp = std::chrono::steady_clock::now() +
                      std::chrono::microseconds(int64_t(im.retries + 1) * im.timeoutUs) + std::chrono::seconds(2);
  netsnmp_large_fd_set fds;
  netsnmp_large_fd_set_init(&fds, std::max(sock + 1, FD_SETSIZE));
  bool pollFailed = false;
  while (!waiter->done && sock >= 0) {
    int numfds = 0, block = 1;
    timeval tv{0, 0};
    NETSNMP_LARGE_FD_ZERO(&fds);
    snmp_sess_select_info2(im.handle, &numfds, &fds, &tv, &block);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    long waitMs = left.count();
    if (!block) {
      // Round up: waking before the library's deadline would only spin.
      const long libMs = long(tv.tv_sec) * 1000 + (long(tv.tv_usec) + 999) / 1000;
      waitMs = std::min(waitMs, libMs);
    }
    pollfd p[2] = {{sock, POLLIN, 0}, {ended.fd(), POLLIN, 0}};
    const int r = poll(p, 2, int(waitMs));
    if (r > 0 && p[1].revents != 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      reply.cause = std::string("poll: ") + base::ErrnoText(errno);
      pollFailed = true;
      break;
    }
    if (r == 0) {
      snmp_sess_timeout(im.handle);
      continue;
    }
    NETSNMP_LARGE_FD_ZERO(&fds);
    netsnmp_large_fd_setfd(sock, &fds);
    snmp_sess_read2(im.handle, &fds);
  }
  netsnmp_large_fd_set_cleanup(&fds);

  if (!waiter->done) {
    if (sock < 0) reply.cause = "session has no socket";
    reply.kind = (pollFailed || sock < 0) ? Reply::Kind::kTransportError : Reply::Kind::kTimeout;
    if (ctx.Done()) reply.kind = Reply::Kind::kCanceled;
    im.abandoned.push_back(std::move(waiter));
    return reply;
  }
  return Finish(session, *waiter);
}

netsnmp_pdu* GetPdu(const std::vector<std::vector<uint64_t>>& names) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  for (const auto& n : names) {
    std::vector<oid> o(n.begin(), n.end());
    snmp_add_null_var(pdu, o.data(), o.size());
  }
  return pdu;
}

Reply GetRequest(const base::Context& ctx, Session& s, const std::vector<std::vector<uint64_t>>& names) {
  return Exchange(ctx, s, GetPdu(names));
}

std::string OIDText(const oid* sub, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += '.';
    out += std::to_string(sub[i]);
  }
  return out;
}

VarBind FromVariable(const variable_list& v) {
  VarBind vb;
  vb.Name = OIDText(v.name, v.name_length);
  vb.Type = v.type;
  switch (v.type) {
    case ASN_INTEGER:
      if (v.val.integer != nullptr) vb.Int = *v.val.integer;
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      if (v.val.integer != nullptr) vb.Uint = uint64_t(*v.val.integer) & 0xFFFFFFFFull;
      break;
    case ASN_COUNTER64:
      if (v.val.counter64 != nullptr) {
        vb.Uint = ((uint64_t(v.val.counter64->high) & 0xFFFFFFFFull) << 32) |
                  (uint64_t(v.val.counter64->low) & 0xFFFFFFFFull);
      }
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_BIT_STR:
      if (v.val.string != nullptr) vb.Bytes.assign(reinterpret_cast<const char*>(v.val.string), v.val_len);
      break;
    case ASN_OBJECT_ID:
      if (v.val.objid != nullptr) vb.Bytes = OIDText(v.val.objid, v.val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      if (v.val.string != nullptr && v.val_len == 4) {
        const u_char* b = v.val.string;
        vb.Bytes =
            std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
      }
      break;
    default:
      break;
  }
  return vb;
}

base::Error AddVariable(snmp_pdu* pdu, const VarBind& vb) {
  const auto name = ParseOID(vb.Name);
  if (!name) return base::Errorf("snmpx: invalid OID {}", base::Quote(vb.Name));
  std::vector<oid> o(name->begin(), name->end());
  netsnmp_variable_list* added = nullptr;
  switch (vb.Type) {
    case asn::Integer: {
      long value = long(vb.Int);
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_INTEGER, &value, sizeof value);
      break;
    }
    case asn::OctetString:
    case asn::Opaque:
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), vb.Type, vb.Bytes.data(), vb.Bytes.size());
      break;
    case asn::ObjectIdentifier: {
      const auto value = ParseOID(vb.Bytes);
      if (!value) return base::Errorf("snmpx: invalid OID value {}", base::Quote(vb.Bytes));
      std::vector<oid> v(value->begin(), value->end());
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_OBJECT_ID, v.data(), v.size() * sizeof(oid));
      break;
    }
    case asn::IPAddress: {
      auto parsed = ValidTarget(vb.Bytes) ? base::ParseIPv4(vb.Bytes) : std::nullopt;
      if (!parsed) return base::Errorf("snmpx: invalid IpAddress value {}", base::Quote(vb.Bytes));
      in_addr addr{htonl(*parsed)};
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_IPADDRESS, &addr, 4);
      break;
    }
    case asn::Counter32:
    case asn::Gauge32:
    case asn::TimeTicks: {
      if (vb.Uint > 0xFFFFFFFFull) return base::Errorf("snmpx: value {} does not fit 32 bits", vb.Uint);
      u_long value = u_long(vb.Uint);
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), vb.Type, &value, sizeof value);
      break;
    }
    case asn::Counter64: {
      counter64 value{};
      value.high = u_long(vb.Uint >> 32);
      value.low = u_long(vb.Uint & 0xFFFFFFFFull);
      added = snmp_pdu_add_variable(pdu, o.data(), o.size(), ASN_COUNTER64, &value, sizeof value);
      break;
    }
    case asn::Null:
      added = snmp_add_null_var(pdu, o.data(), o.size());
      break;
    default:
      return base::Errorf("snmpx: cannot send a value of type 0x{:02x}", vb.Type);
  }
  if (added == nullptr) return base::Errorf("snmpx: cannot encode {}", vb.Name);
  return {};
}

std::vector<VarBind> Bindings(const netsnmp_pdu& pdu) {
  std::vector<VarBind> out;
  for (const netsnmp_variable_list* v = pdu.variables; v != nullptr; v = v->next_variable) {
    out.push_back(FromVariable(*v));
  }
  return out;
}

}  // namespace detail
}  // namespace corvane::snmpx

// Negotiation, GET with fallbacks, walks and SET.

#include <algorithm>

#include "base/text.h"
#include "snmpx/internal.h"
#include "snmpx/task.h"

namespace corvane::snmpx {

namespace detail {
namespace {

using Name = std::vector<uint64_t>;

bool anyUsable(const std::vector<VarBind>& bindings) {
  return std::any_of(bindings.begin(), bindings.end(), [](const VarBind& vb) { return IsUsable(vb); });
}

void Append(std::vector<VarBind>& out, std::vector<VarBind> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

class Inline final : public Link {
 public:
  bool Send(const base::Context& ctx, Session& s, netsnmp_pdu* pdu, Reply* out) override {
    *out = Exchange(ctx, s, pdu);
    return true;
  }
  void Park(std::coroutine_handle<>) override { std::terminate(); }
};

// One GET per object; only clean answers (error-status 0) contribute.
Task<std::vector<VarBind>> getIndividually(Link& link, const base::Context& ctx, Session& s,
                                           const std::vector<Name>& names) {
  std::vector<VarBind> out;
  for (const Name& n : names) {
    if (ctx.Done()) break;
    const std::vector<Name> one(1, n);  // no braced list: GCC 12 cannot keep one across a co_await
    Reply r = co_await Request(link, ctx, s, GetPdu(one));
    if (r.kind == Reply::Kind::kResponse && r.pdu->errstat == SNMP_ERR_NOERROR) Append(out, Bindings(*r.pdu));
  }
  co_return out;
}

Task<std::vector<VarBind>> getChunkV2c(Link& link, const base::Context& ctx, Session& s,
                                       const std::vector<Name>& names) {
  Reply r = co_await Request(link, ctx, s, GetPdu(names));
  if (r.kind != Reply::Kind::kResponse) co_return std::vector<VarBind>{};
  if (r.pdu->errstat == SNMP_ERR_NOSUCHNAME) co_return co_await getIndividually(link, ctx, s, names);
  std::vector<VarBind> got = Bindings(*r.pdu);
  if (names.size() >= 2 && !anyUsable(got)) co_return co_await getIndividually(link, ctx, s, names);
  co_return got;
}

// v1 agents refuse the whole request for one missing object and name it by
// error-index: drop that one and ask again.
Task<std::vector<VarBind>> getChunkV1(Link& link, const base::Context& ctx, Session& s,
                                      const std::vector<Name>& names) {
  std::vector<Name> rest = names;
  while (!rest.empty()) {
    Reply r = co_await Request(link, ctx, s, GetPdu(rest));
    if (r.kind != Reply::Kind::kResponse) co_return std::vector<VarBind>{};
    const long status = r.pdu->errstat;
    const long index = r.pdu->errindex;
    if (status == SNMP_ERR_NOERROR) co_return Bindings(*r.pdu);
    if (status != SNMP_ERR_NOSUCHNAME) co_return std::vector<VarBind>{};
    if (index < 1 || size_t(index) > rest.size()) co_return co_await getIndividually(link, ctx, s, rest);
    rest.erase(rest.begin() + (index - 1));
  }
  co_return std::vector<VarBind>{};
}

bool InSubtree(const std::vector<oid>& root, const netsnmp_variable_list& v) {
  return v.name_length >= root.size() && std::equal(root.begin(), root.end(), v.name);
}

base::Error invalidTarget(std::string_view target) {
  return base::Wrapf(ErrInvalidTarget, "{}: {}", ErrInvalidTarget.Message(), base::Quote(target));
}

// A fresh session per rung, closed before the next rung opens its own.
template <typename Fn>
base::Result<Negotiated> TryRungs(const base::Context& ctx, std::string_view target, const Ladder& rungs,
                                  base::Duration timeout, Fn&& onWin) {
  std::unique_ptr<Session> s;
  const std::optional<Dialect> won = RunInline(firstAnswering(InlineLink(), ctx, rungs, [&](const Dialect& d) {
    s.reset();
    s = newSession(target, d, timeout);
    return s.get();
  }));
  if (won) {
    onWin(*won);
    return Negotiated{std::move(s), *won};
  }
  s.reset();
  if (base::Error err = ctx.Err()) return err;
  return ErrNoResponse;
}

}  // namespace

Link& InlineLink() {
  static Inline link;
  return link;
}

std::vector<Name> ParseAll(const std::vector<std::string>& texts) {
  std::vector<Name> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (auto n = ParseOID(t)) out.push_back(std::move(*n));
  }
  return out;
}

Task<bool> answersOn(Link& link, const base::Context& ctx, Session& s) {
  static const std::vector<Name> probe = ParseAll(kProbeOIDs);
  Reply r = co_await Request(link, ctx, s, GetPdu(probe));
  if (r.kind != Reply::Kind::kResponse) co_return false;
  if (r.pdu->errstat == SNMP_ERR_NOSUCHNAME) co_return true;
  co_return anyUsable(Bindings(*r.pdu));
}

Task<std::optional<Dialect>> firstAnswering(Link& link, const base::Context& ctx, const Ladder& rungs,
                                            const std::function<Session*(const Dialect&)>& sessionFor) {
  for (const Dialect& d : rungs) {
    if (ctx.Done()) break;
    Session* s = sessionFor(d);
    if (s == nullptr) continue;
    if (co_await answersOn(link, ctx, *s)) co_return d;
  }
  co_return std::nullopt;
}

Task<std::vector<VarBind>> getOn(Link& link, const base::Context& ctx, Session& s, const std::vector<Name>& names) {
  std::vector<VarBind> out;
  const size_t chunk = s.MaxOids() < 1 ? 60 : size_t(s.MaxOids());
  const bool v1 = s.dialect().Version == 0;
  for (size_t i = 0; i < names.size(); i += chunk) {
    const std::vector<Name> part(names.begin() + i, names.begin() + std::min(names.size(), i + chunk));
    std::vector<VarBind> got;
    if (v1) {
      got = co_await getChunkV1(link, ctx, s, part);
    } else {
      got = co_await getChunkV2c(link, ctx, s, part);
    }
    Append(out, std::move(got));
    if (ctx.Done()) break;
  }
  co_return out;
}

bool answers(const base::Context& ctx, Session& s) { return RunInline(answersOn(InlineLink(), ctx, s)); }

base::Result<Negotiated> negotiateUncached(const base::Context& ctx, std::string_view target, const Ladder& ladder,
                                           base::Duration timeout) {
  if (!ValidTarget(target)) return invalidTarget(target);
  return TryRungs(ctx, target, ladder, timeout, [](const Dialect&) {});
}

}  // namespace detail

base::Result<Negotiated> Negotiate(const base::Context& ctx, std::string_view target, const Ladder& ladder,
                                   base::Duration timeout) {
  if (!detail::ValidTarget(target)) return detail::invalidTarget(target);
  const Ladder rungs = detail::orderedLadder(target, ladder);
  return detail::TryRungs(ctx, target, rungs, timeout, [&](const Dialect& d) { detail::RememberDialect(target, d); });
}

base::Result<std::vector<VarBind>> Get(const base::Context& ctx, Session& session,
                                       const std::vector<std::string>& oids) {
  if (base::Error err = ctx.Err()) return err;
  if (oids.empty()) return std::vector<VarBind>{};
  const std::vector<detail::Name> names = detail::ParseAll(oids);
  std::vector<VarBind> out = detail::RunInline(detail::getOn(detail::InlineLink(), ctx, session, names));
  if (base::Error err = ctx.Err()) return err;
  return out;
}

base::Error Walk(const base::Context& ctx, Session& session, std::string_view root,
                 const std::function<base::Error(const VarBind&)>& fn) {
  using detail::Reply;
  const auto parsed = detail::ParseOID(root);
  if (!parsed) return base::Errorf("snmpx: invalid OID {}", base::Quote(root));
  const std::string rootText = detail::FormatOID(*parsed);
  const std::vector<oid> rootOid(parsed->begin(), parsed->end());
  const bool bulk = session.dialect().Version != 0;
  std::vector<oid> prev = rootOid;
  size_t yielded = 0;

  while (true) {
    netsnmp_pdu* req = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
      req->errstat = 0;                          // non-repeaters
      req->errindex = session.MaxRepetitions();  // max-repetitions
    }
    snmp_add_null_var(req, prev.data(), prev.size());
    Reply r = detail::Exchange(ctx, session, req);
    if (r.kind == Reply::Kind::kCanceled) return ctx.Err();
    if (r.kind == Reply::Kind::kTimeout) {
      return base::Wrapf(ErrNoResponse, "snmpx: walk {}: no SNMP response", rootText);
    }
    if (r.kind == Reply::Kind::kTransportError) return base::Errorf("snmpx: walk {}: {}", rootText, r.cause);
    const netsnmp_pdu& resp = *r.pdu;
    if (resp.errstat != SNMP_ERR_NOERROR) {
      // A v1 agent says "past the end" with noSuchName.
      if (!bulk && resp.errstat == SNMP_ERR_NOSUCHNAME) break;
      return base::Errorf("snmpx: walk {}: agent answered {} (index {})", rootText, detail::StatusName(resp.errstat),
                          resp.errindex);
    }
    bool end = resp.variables == nullptr;
    for (const netsnmp_variable_list* v = resp.variables; v != nullptr && !end; v = v->next_variable) {
      if (v->type == SNMP_ENDOFMIBVIEW || !detail::InSubtree(rootOid, *v)) {
        end = true;
        break;
      }
      // An agent that does not move forward would keep the walk going forever.
      if (snmp_oid_compare(v->name, v->name_length, prev.data(), prev.size()) <= 0) {
        return base::Errorf("snmpx: walk {}: agent answered {} after {}", rootText,
                            detail::OIDText(v->name, v->name_length), detail::OIDText(prev.data(), prev.size()));
      }
      prev.assign(v->name, v->name + v->name_length);
      ++yielded;
      if (base::Error err = fn(detail::FromVariable(*v))) return err;
    }
    if (end) break;
  }

  // Nothing below the root: it may be an instance itself (snmpwalk then
  // shows that one object).
  if (yielded == 0) {
    Reply r = detail::GetRequest(ctx, session, {*parsed});
    if (r.kind == Reply::Kind::kCanceled) return ctx.Err();
    if (r.kind == Reply::Kind::kResponse && r.pdu->errstat == SNMP_ERR_NOERROR) {
      for (const VarBind& vb : detail::Bindings(*r.pdu)) {
        if (IsUsable(vb) && vb.Name == rootText) return fn(vb);
      }
    }
  }
  return {};
}

SetOutcome Set(const base::Context& ctx, std::string_view target, const Ladder* ladder, base::Duration perRung,
               const VarBind& vb) {
  using detail::Reply;
  if (!detail::ValidTarget(target)) return {Dialect{}, detail::invalidTarget(target)};
  Init();
  detail::PduPtr req(snmp_pdu_create(SNMP_MSG_SET));
  if (base::Error err = detail::AddVariable(req.get(), vb)) return {Dialect{}, err};

  // The session closes when `won` goes out of scope, on every path.
  base::Result<Negotiated> won =
      detail::negotiateUncached(ctx, target, ladder != nullptr ? *ladder : SetLadder, perRung);
  if (!won) return {Dialect{}, won.error()};
  SetOutcome out{won->dialect, {}};
  Reply r = detail::Exchange(ctx, *won->session, req.release());
  switch (r.kind) {
    case Reply::Kind::kCanceled:
      out.err = ctx.Err();
      break;
    case Reply::Kind::kTransportError:
      out.err = base::Wrapf(ErrNoReply, "{}: {}", ErrNoReply.Message(), r.cause);
      break;
    case Reply::Kind::kTimeout:
      out.err = ErrNoReply;
      break;
    case Reply::Kind::kResponse:
      if (r.pdu->errstat != SNMP_ERR_NOERROR) {
        StatusError st{uint8_t(r.pdu->errstat), int(r.pdu->errindex)};
        out.err = base::WithDetail(st.Text(), st);
      }
      break;
  }
  return out;
}

}  // namespace corvane::snmpx

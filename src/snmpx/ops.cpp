// Negotiation, GET with fallbacks, walks and SET.

#include <algorithm>

#include "base/text.h"
#include "snmpx/internal.h"

namespace corvane::snmpx {

namespace detail {
namespace {

using Name = std::vector<uint64_t>;

bool anyUsable(const std::vector<VarBind>& bindings) {
  return std::any_of(bindings.begin(), bindings.end(), [](const VarBind& vb) { return IsUsable(vb); });
}

std::vector<Name> ParseAll(const std::vector<std::string>& texts) {
  std::vector<Name> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (auto n = ParseOID(t)) out.push_back(std::move(*n));
  }
  return out;
}

void Append(std::vector<VarBind>& out, std::vector<VarBind> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// One GET per object; only clean answers (error-status 0) contribute.
std::vector<VarBind> getIndividually(const base::Context& ctx, Session& s, const std::vector<Name>& names) {
  std::vector<VarBind> out;
  for (const Name& n : names) {
    if (ctx.Done()) break;
    Reply r = GetRequest(ctx, s, {n});
    if (r.kind == Reply::Kind::kResponse && r.pdu->errstat == SNMP_ERR_NOERROR) Append(out, Bindings(*r.pdu));
  }
  return out;
}

std::vector<VarBind> getChunkV2c(const base::Context& ctx, Session& s, const std::vector<Name>& names) {
  Reply r = GetRequest(ctx, s, names);
  if (r.kind != Reply::Kind::kResponse) return {};
  if (r.pdu->errstat == SNMP_ERR_NOSUCHNAME) return getIndividually(ctx, s, names);
  std::vector<VarBind> got = Bindings(*r.pdu);
  if (names.size() >= 2 && !anyUsable(got)) return getIndividually(ctx, s, names);
  return got;
}

// v1 agents refuse the whole request for one missing object and name it by
// error-index: drop that one and ask again.
std::vector<VarBind> getChunkV1(const base::Context& ctx, Session& s, const std::vector<Name>& names) {
  std::vector<Name> rest = names;
  while (!rest.empty()) {
    Reply r = GetRequest(ctx, s, rest);
    if (r.kind != Reply::Kind::kResponse) return {};
    const long status = r.pdu->errstat;
    const long index = r.pdu->errindex;
    if (status == SNMP_ERR_NOERROR) return Bindings(*r.pdu);
    if (status != SNMP_ERR_NOSUCHNAME) return {};
    if (index < 1 || size_t(index) > rest.size()) return getIndividually(ctx, s, rest);
    rest.erase(rest.begin() + (index - 1));
  }
  return {};
}

bool InSubtree(const std::vector<oid>& root, const netsnmp_variable_list& v) {
  return v.name_length >= root.size() && std::equal(root.begin(), root.end(), v.name);
}

base::Error invalidTarget(std::string_view target) {
  return base::Wrapf(ErrInvalidTarget, "{}: {}", ErrInvalidTarget.Message(), base::Quote(target));
}

template <typename Fn>
base::Result<Negotiated> TryRungs(const base::Context& ctx, std::string_view target, const Ladder& rungs,
                                  base::Duration timeout, Fn&& on_win) {
  for (const Dialect& d : rungs) {
    if (base::Error err = ctx.Err()) return err;
    auto s = newSession(target, d, timeout);
    if (!s) continue;
    if (answers(ctx, *s)) {
      on_win(d);
      return Negotiated{std::move(s), d};
    }
  }
  if (base::Error err = ctx.Err()) return err;
  return ErrNoResponse;
}

}  // namespace

bool answers(const base::Context& ctx, Session& s) {
  Reply r = GetRequest(ctx, s, ParseAll(probeOIDs));
  if (r.kind != Reply::Kind::kResponse) return false;
  if (r.pdu->errstat == SNMP_ERR_NOSUCHNAME) return true;
  return anyUsable(Bindings(*r.pdu));
}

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
  std::vector<VarBind> out;
  if (base::Error err = ctx.Err()) return err;
  if (oids.empty()) return out;
  const std::vector<detail::Name> names = detail::ParseAll(oids);
  const size_t chunk = session.max_oids() < 1 ? 60 : size_t(session.max_oids());
  const bool v1 = session.dialect().Version == 0;
  for (size_t i = 0; i < names.size(); i += chunk) {
    const std::vector<detail::Name> part(names.begin() + i, names.begin() + std::min(names.size(), i + chunk));
    detail::Append(out, v1 ? detail::getChunkV1(ctx, session, part) : detail::getChunkV2c(ctx, session, part));
    if (base::Error err = ctx.Err()) return err;
  }
  return out;
}

base::Error Walk(const base::Context& ctx, Session& session, std::string_view root,
                 const std::function<base::Error(const VarBind&)>& fn) {
  using detail::Reply;
  const auto parsed = detail::ParseOID(root);
  if (!parsed) return base::Errorf("snmpx: invalid OID {}", base::Quote(root));
  const std::string root_text = detail::FormatOID(*parsed);
  const std::vector<oid> root_oid(parsed->begin(), parsed->end());
  const bool bulk = session.dialect().Version != 0;
  std::vector<oid> prev = root_oid;
  size_t yielded = 0;

  while (true) {
    netsnmp_pdu* req = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
      req->errstat = 0;                           // non-repeaters
      req->errindex = session.max_repetitions();  // max-repetitions
    }
    snmp_add_null_var(req, prev.data(), prev.size());
    Reply r = detail::Exchange(ctx, session, req);
    if (r.kind == Reply::Kind::kCanceled) return ctx.Err();
    if (r.kind == Reply::Kind::kTimeout) {
      return base::Wrapf(ErrNoResponse, "snmpx: walk {}: no SNMP response", root_text);
    }
    if (r.kind == Reply::Kind::kTransportError) return base::Errorf("snmpx: walk {}: {}", root_text, r.cause);
    const netsnmp_pdu& resp = *r.pdu;
    if (resp.errstat != SNMP_ERR_NOERROR) {
      // A v1 agent says "past the end" with noSuchName.
      if (!bulk && resp.errstat == SNMP_ERR_NOSUCHNAME) break;
      return base::Errorf("snmpx: walk {}: agent answered {} (index {})", root_text, detail::StatusName(resp.errstat),
                          resp.errindex);
    }
    bool end = resp.variables == nullptr;
    for (const netsnmp_variable_list* v = resp.variables; v != nullptr && !end; v = v->next_variable) {
      if (v->type == SNMP_ENDOFMIBVIEW || !detail::InSubtree(root_oid, *v)) {
        end = true;
        break;
      }
      // An agent that does not move forward would keep the walk going forever.
      if (snmp_oid_compare(v->name, v->name_length, prev.data(), prev.size()) <= 0) {
        return base::Errorf("snmpx: walk {}: agent answered {} after {}", root_text,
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
        if (IsUsable(vb) && vb.Name == root_text) return fn(vb);
      }
    }
  }
  return {};
}

SetOutcome Set(const base::Context& ctx, std::string_view target, const Ladder* ladder, base::Duration per_rung,
               const VarBind& vb) {
  using detail::Reply;
  if (!detail::ValidTarget(target)) return {Dialect{}, detail::invalidTarget(target)};
  Init();
  detail::PduPtr req(snmp_pdu_create(SNMP_MSG_SET));
  if (base::Error err = detail::AddVariable(req.get(), vb)) return {Dialect{}, err};

  // The session closes when `won` goes out of scope, on every path.
  base::Result<Negotiated> won =
      detail::negotiateUncached(ctx, target, ladder != nullptr ? *ladder : SetLadder, per_rung);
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

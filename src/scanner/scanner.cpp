// The subnet scan: two bounded phases over every host address (run by
// phases.cpp), merged by address, and the per-host steps that build and
// classify a host record. Every network wait is bounded by the caller's
// time-out: dials and SNMP by the event loop's timers, the probes by their
// own time-outs, reverse DNS by the resolver's per-query wait.

#include "scanner/scanner.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/ipv4.h"
#include "base/text.h"
#include "collector/oids.h"
#include "probe/probe.h"
#include "scanner/steps.h"
#include "snmpx/snmpx.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace oids = collector::oids;

std::string formatIPv4(uint32_t ip) {
  in_addr a{htonl(ip)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// --- reverse DNS ---------------------------------------------------------

class SystemResolver : public ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string& ip, base::Duration timeout) const override {
    auto addr = base::ParseIPv4(ip);
    if (!addr) return {};
    const std::string name =
        fmt::format("{}.{}.{}.{}.in-addr.arpa", *addr & 0xff, (*addr >> 8) & 0xff, (*addr >> 16) & 0xff, *addr >> 24);
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return {};
    // One try per server, each waiting about the caller's time-out (the
    // resolver counts in whole seconds).
    st.retrans = std::max<int>(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    st.retry = 1;
    std::vector<unsigned char> buf(4096);
    const int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_ptr, buf.data(), static_cast<int>(buf.size()));
    res_nclose(&st);
    if (n <= 0) return {};
    ns_msg msg;
    if (ns_initparse(buf.data(), n, &msg) != 0) return {};
    std::vector<std::string> names;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
      if (ns_rr_type(rr) != ns_t_ptr) continue;
      char out[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), out, sizeof out) < 0) continue;
      names.push_back(std::string(out) + ".");
    }
    return names;
  }
};

std::string valueText(const snmpx::VarBind& vb) {
  switch (vb.Type) {
    case snmpx::asn::Integer:
      return std::to_string(vb.Int);
    case snmpx::asn::Counter32:
    case snmpx::asn::Gauge32:
    case snmpx::asn::TimeTicks:
    case snmpx::asn::Counter64:
      return std::to_string(vb.Uint);
    default:
      return vb.Bytes;
  }
}

void applyProbedIdentity(DiscoveredHost& h, const std::optional<probe::Identity>& id) {
  if (!id) return;
  if (!id->Manufacturer.empty() || !id->Model.empty() || !id->Serial.empty()) {
    h.IsPrinter = true;
    if (!id->Manufacturer.empty()) h.Manufacturer = id->Manufacturer;
    const std::string name = probe::DisplayName(*id);
    if (!name.empty()) {
      h.Model = name;
      if (h.SnmpModelDescr.empty()) h.SnmpModelDescr = name;
    }
  }
  if (!id->Hostname.empty()) {
    h.IsPrinter = true;
    h.Hostname = steps::firstNonEmpty({h.Hostname, id->Hostname});
  }
}

void setMakeAndModel(DiscoveredHost& h) {
  auto [maker, model] = extractManufacturerModel(h.SnmpModelDescr);
  h.Manufacturer = maker;
  h.Model = model;
}

int countPrinters(const std::vector<DiscoveredHost>& hosts) {
  return static_cast<int>(std::count_if(hosts.begin(), hosts.end(), [](const auto& h) { return h.IsPrinter; }));
}

template <typename J>
void toJSON(J& j, const DiscoveredHost& h) {
  j = J::object();
  j["ip"] = h.IP;
  if (!h.Hostname.empty()) j["hostname"] = h.Hostname;
  if (!h.OpenPorts.empty()) j["openPorts"] = h.OpenPorts;
  if (!h.SnmpSysDescr.empty()) j["snmpSysDescr"] = h.SnmpSysDescr;
  if (!h.SnmpSysName.empty()) j["snmpSysName"] = h.SnmpSysName;
  if (!h.SnmpModelDescr.empty()) j["snmpModelDescr"] = h.SnmpModelDescr;
  j["isPrinter"] = h.IsPrinter;
  if (!h.Manufacturer.empty()) j["manufacturer"] = h.Manufacturer;
  if (!h.Model.empty()) j["model"] = h.Model;
  if (!h.SerialNumber.empty()) j["serialNumber"] = h.SerialNumber;
}

}  // namespace

namespace steps {

const std::vector<int> kPorts = {9100, 515, 631, 80, 443};

const std::vector<std::string> kScanOIDs = {
    std::string(oids::kSysDescr),      std::string(oids::kSysName),      std::string(oids::kDeviceDescr1),
    std::string(oids::kDeviceDescr2),  std::string(oids::kPrinterName1), std::string(oids::kLifeCountTotal),
    std::string(oids::kGeneralSerial), std::string(oids::kEpsonModel),   std::string(oids::kEpsonModel2),
    std::string(oids::kHPDeviceID),    std::string(oids::kBrotherModel), std::string(oids::kCanonModel),
    std::string(oids::kKyoceraModel)};

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string SnmpAnswer::value(std::string_view oid) const {
  for (const auto& [k, v] : values)
    if (k == oid) return v;
  return "";
}

SnmpAnswer answerOf(const std::vector<snmpx::VarBind>& bindings) {
  SnmpAnswer a;
  for (const auto& vb : bindings) {
    if (!snmpx::IsUsable(vb)) continue;
    std::string oid = vb.Name;
    if (!oid.empty() && oid.front() == '.') oid.erase(0, 1);
    std::string v = base::Trimmed(valueText(vb));
    if (oid == oids::kSysDescr) a.sysDescr = v;
    if (oid == oids::kSysName) a.sysName = v;
    a.values.emplace_back(std::move(oid), std::move(v));
  }
  return a;
}

std::string reverseName(const ReverseResolver& r, const std::string& ip, base::Duration t) {
  auto names = r.LookupAddr(ip, t);
  if (names.empty()) return "";
  std::string n = names.front();
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

DiscoveredHost tcpHost(const std::string& ip, std::vector<int> ports, const std::string& reverse, const SnmpAnswer& a) {
  DiscoveredHost h;
  h.IP = ip;
  h.OpenPorts = std::move(ports);
  h.SnmpSysDescr = a.sysDescr;
  h.SnmpSysName = a.sysName;
  h.Hostname = firstNonEmpty({reverse, a.sysName});
  h.SnmpModelDescr = bestModelDescr(a.values, a.sysDescr);
  h.SerialNumber = base::Trimmed(a.value(oids::kGeneralSerial));
  h.HasPrinterMib = hasPrinterMibOID(a.values);
  return h;
}

namespace {
// The decision without the page check; nullopt when it would need it.
std::optional<bool> decidedWithoutWeb(const DiscoveredHost& h) {
  bool asked = false;
  const bool printer = detail::isPrinterDevice(h, [&](const std::string&) {
    asked = true;
    return false;
  });
  if (asked) return std::nullopt;
  return printer;
}
}  // namespace

bool classifyMayWait(const DiscoveredHost& h) {
  const std::optional<bool> printer = decidedWithoutWeb(h);
  if (!printer) return true;
  DiscoveredHost c = h;
  c.IsPrinter = *printer;
  if (c.IsPrinter) setMakeAndModel(c);
  return c.SnmpModelDescr.empty() || c.Manufacturer.empty();
}

void classifyTCP(const base::Context& ctx, DiscoveredHost& h, base::Duration t) {
  h.IsPrinter = isPrinterDevice(ctx, h);
  if (h.IsPrinter) setMakeAndModel(h);
  if (h.SnmpModelDescr.empty() || h.Manufacturer.empty()) {
    applyProbedIdentity(h, probe::IPPOrMDNS(ctx, h.IP, 2 * t));
  }
}

std::optional<DiscoveredHost> snmpHost(const std::string& ip, const SnmpAnswer& a) {
  if (a.sysDescr.empty() && a.values.empty()) return std::nullopt;
  if (!snmpAccepts(a.sysDescr, a.values)) return std::nullopt;
  DiscoveredHost h;
  h.IP = ip;
  h.SnmpSysDescr = a.sysDescr;
  h.SnmpSysName = a.sysName;
  h.SnmpModelDescr = bestModelDescr(a.values, a.sysDescr);
  h.SerialNumber = base::Trimmed(a.value(oids::kGeneralSerial));
  h.IsPrinter = true;
  h.HasPrinterMib = hasPrinterMibOID(a.values);
  setMakeAndModel(h);
  return h;
}

}  // namespace steps

void to_json(nlohmann::ordered_json& j, const DiscoveredHost& h) { toJSON(j, h); }
void to_json(nlohmann::json& j, const DiscoveredHost& h) { toJSON(j, h); }

const ReverseResolver& SystemReverseResolver() {
  static const SystemResolver r;
  return r;
}

std::vector<std::string> LocalSubnets(const platform::NetInterfaces& interfaces) {
  auto list = interfaces.List();
  if (!list) return {};
  std::vector<std::string> out;
  for (const auto& ifc : *list) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& a : ifc.ipv4) {
      if (a.mask == 0) continue;
      const int bits = a.PrefixLength();
      if (bits < 16) continue;
      out.push_back(fmt::format("{}/{}", formatIPv4(a.ip & a.mask), bits));
    }
  }
  return out;
}

std::vector<std::string> LocalSubnets() { return LocalSubnets(platform::SystemNetInterfaces()); }

namespace detail {

base::Result<std::vector<std::string>> hostsInCIDR(const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto invalid = base::Errorf("invalid CIDR address: {}", cidr);
  if (slash == std::string::npos) return invalid;
  auto ip = base::ParseIPv4(cidr.substr(0, slash));
  const std::string bitsText = cidr.substr(slash + 1);
  if (!ip || bitsText.empty() || bitsText.size() > 2 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return invalid;
  const int bits = std::stoi(bitsText);
  if (bits > 32) return invalid;
  // Never a local subnet here, and up to 16 million addresses.
  if (bits < 16) return base::Errorf("prefix of {} shorter than /16", cidr);
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  const uint32_t network = *ip & mask;
  const uint64_t size = uint64_t{1} << (32 - bits);
  std::vector<std::string> hosts;
  // Every address but the network address; the broadcast address, the last
  // one, is dropped after.
  for (uint64_t i = 1; i < size; i++) hosts.push_back(formatIPv4(network + static_cast<uint32_t>(i)));
  if (!hosts.empty()) hosts.pop_back();
  return hosts;
}

std::vector<DiscoveredHost> merge(std::vector<DiscoveredHost> tcp, const std::vector<DiscoveredHost>& snmp,
                                  const std::function<bool(const DiscoveredHost&)>& classify) {
  const size_t fromTCP = tcp.size();
  for (const auto& s : snmp) {
    auto it = std::find_if(tcp.begin(), tcp.begin() + static_cast<std::ptrdiff_t>(fromTCP),
                           [&](const DiscoveredHost& h) { return h.IP == s.IP; });
    if (it == tcp.begin() + static_cast<std::ptrdiff_t>(fromTCP)) {
      tcp.push_back(s);
      continue;
    }
    DiscoveredHost& h = *it;
    if (!h.SnmpSysDescr.empty()) continue;  // its own SNMP answer stands
    h.SnmpSysDescr = s.SnmpSysDescr;
    h.SnmpSysName = s.SnmpSysName;
    h.Hostname = steps::firstNonEmpty({h.Hostname, s.Hostname, s.SnmpSysName});
    h.SnmpModelDescr = s.SnmpModelDescr;
    h.HasPrinterMib = h.HasPrinterMib || s.HasPrinterMib;
    h.IsPrinter = classify(h);
    if (h.IsPrinter && h.Manufacturer.empty()) setMakeAndModel(h);
  }
  return tcp;
}

}  // namespace detail

Scanner::Scanner(base::Logger logger, const ReverseResolver* resolver)
    : logger_(std::move(logger)), resolver_(resolver ? resolver : &SystemReverseResolver()) {}

Scanner New(base::Logger logger) { return Scanner(std::move(logger)); }

const base::Error ErrNoHost = base::New("scanner: no host found");

base::Result<std::vector<DiscoveredHost>> Scanner::Scan(const base::Context& ctx, const std::string& cidr,
                                                        base::Duration t) const {
  auto hosts = detail::hostsInCIDR(cidr);
  if (!hosts) {
    logger_.Printf("invalid CIDR {}: {}", cidr, hosts.error().Message());
    return hosts.error();
  }
  logger_.Printf("scanning {} — {} hosts (TCP + SNMP phases)", cidr, hosts->size());
  snmpx::Init();
  steps::PhaseSpec tcp{steps::Kind::kTCP, t, {}};
  steps::PhaseSpec snmp{steps::Kind::kSNMP, std::max<base::Duration>(3 * t, 2s), {}};
  steps::runPhases(ctx, *hosts, {&tcp, &snmp}, *resolver_, false);
  if (base::Error err = ctx.Err()) return err;
  auto merged =
      detail::merge(std::move(tcp.found), snmp.found, [&](const DiscoveredHost& h) { return isPrinterDevice(ctx, h); });
  if (base::Error err = ctx.Err()) return err;
  logger_.Printf("scan complete: {} hosts found ({} printer candidates)", merged.size(), countPrinters(merged));
  return merged;
}

base::Result<DiscoveredHost> Scanner::ProbeHost(const base::Context& ctx, const std::string& ip,
                                                base::Duration t) const {
  if (!base::ParseIPv4(ip)) return ErrNoHost;
  snmpx::Init();
  // One host: its steps that may wait run on this thread.
  const std::vector<std::string> one{ip};
  steps::PhaseSpec tcp{steps::Kind::kTCP, t, {}};
  steps::runPhases(ctx, one, {&tcp}, *resolver_, true);
  std::optional<DiscoveredHost> h;
  if (!tcp.found.empty()) h = std::move(tcp.found.front());
  if (!h && !ctx.Done()) {
    steps::PhaseSpec snmp{steps::Kind::kSNMP, std::max<base::Duration>(3 * t, 2s), {}};
    steps::runPhases(ctx, one, {&snmp}, *resolver_, true);
    if (!snmp.found.empty()) h = std::move(snmp.found.front());
  }
  if (base::Error err = ctx.Err()) return err;
  if (!h) return ErrNoHost;
  return std::move(*h);
}

}  // namespace corvane::scanner

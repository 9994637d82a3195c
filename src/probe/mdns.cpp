// Identification over unicast mDNS: PTR questions for the printing service
// types straight to the printer's port 5353, and its TXT, PTR and SRV
// answers read record by record.

#include <arpa/inet.h>
// ldns defines bool, true and false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/wake.h"
#include "base/ipv4.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

namespace detail {

const std::vector<std::string> kMDNSServiceTypes = {
    "_ipp._tcp.local.",
    "_ipps._tcp.local.",
    "_pdl-datastream._tcp.local.",
    "_printer._tcp.local.",
};

namespace {

// Class IN with the top bit set: "answer me by unicast".
constexpr uint16_t kClassINUnicastResponse = 0x8001;
constexpr size_t kMaxNameText = 255;

struct RrFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// The text of a name as its raw labels, each followed by "." ("." for the
// root). Nothing is escaped, so an instance "Office Laser" keeps its space.
std::string nameText(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return "";
  const uint8_t* d = ldns_rdf_data(rdf);
  size_t n = ldns_rdf_size(rdf);
  std::string out;
  size_t i = 0;
  while (i < n) {
    size_t len = d[i++];
    if (len == 0 || len > n - i) break;
    out.append(reinterpret_cast<const char*>(d + i), len);
    out.push_back('.');
    i += len;
  }
  return out.empty() ? "." : out;
}

// The character-strings of a TXT record, as raw bytes.
std::vector<std::string> txtStrings(const ldns_rr* rr) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR) continue;
    const uint8_t* d = ldns_rdf_data(rdf);
    size_t n = ldns_rdf_size(rdf);
    if (n == 0) continue;
    size_t len = std::min<size_t>(d[0], n - 1);
    out.emplace_back(reinterpret_cast<const char*>(d + 1), len);
  }
  return out;
}

void takeInstance(MDNSRecords& records, std::string_view name) {
  if (!records.Instance.empty()) return;
  if (auto inst = instanceName(name); !inst.empty()) records.Instance = std::move(inst);
}

void useRecord(const ldns_rr* rr, MDNSRecords& records) {
  switch (ldns_rr_get_type(rr)) {
    case LDNS_RR_TYPE_TXT:
      takeInstance(records, nameText(ldns_rr_owner(rr)));
      mergeTXTEntries(txtStrings(rr), records.TXT);
      break;
    case LDNS_RR_TYPE_PTR:
      if (ldns_rr_rd_count(rr) >= 1) takeInstance(records, nameText(ldns_rr_rdf(rr, 0)));
      break;
    case LDNS_RR_TYPE_SRV:
      takeInstance(records, nameText(ldns_rr_owner(rr)));
      // priority, weight, port, target
      if (records.SRVTarget.empty() && ldns_rr_rd_count(rr) >= 4) records.SRVTarget = nameText(ldns_rr_rdf(rr, 3));
      break;
    default:
      break;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

base::Result<std::string> buildMDNSQuery(const std::string& name) {
  if (name.size() > kMaxNameText) {
    return base::Errorf("{}", ldns_get_errorstr_by_id(LDNS_STATUS_DOMAINNAME_OVERFLOW));
  }
  ldns_rdf* owner = nullptr;
  if (ldns_status st = ldns_str2rdf_dname(&owner, name.c_str()); st != LDNS_STATUS_OK) {
    return base::Errorf("{}", ldns_get_errorstr_by_id(st));
  }
  // The packet owns `owner` from here on.
  ldns_pkt* pkt = ldns_pkt_query_new(owner, LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, 0);
  if (pkt == nullptr) return base::New("mdns: cannot build the query");
  ldns_pkt_set_id(pkt, 0);
  ldns_pkt_set_rd(pkt, false);
  ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(pkt), 0), static_cast<ldns_rr_class>(kClassINUnicastResponse));
  uint8_t* wire = nullptr;
  size_t len = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &len);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) {
    free(wire);
    return base::Errorf("{}", ldns_get_errorstr_by_id(st));
  }
  std::string out(reinterpret_cast<const char*>(wire), len);
  free(wire);
  return out;
}

void collectMDNSRecords(std::string_view datagram, MDNSRecords& records) {
  if (datagram.size() < LDNS_HEADER_SIZE) return;
  const auto* wire = reinterpret_cast<const uint8_t*>(datagram.data());
  size_t pos = LDNS_HEADER_SIZE;
  for (uint16_t i = 0, n = u16(datagram, LDNS_QDCOUNT_OFF); i < n; ++i) {
    ldns_rr* rr = nullptr;
    if (ldns_wire2rr(&rr, wire, datagram.size(), &pos, LDNS_SECTION_QUESTION) != LDNS_STATUS_OK) return;
    ldns_rr_free(rr);
  }
  // Answers, authority, additional; the first record that does not parse
  // ends the datagram, what came before it stays.
  const std::pair<size_t, ldns_pkt_section> sections[] = {
      {LDNS_ANCOUNT_OFF, LDNS_SECTION_ANSWER},
      {LDNS_NSCOUNT_OFF, LDNS_SECTION_AUTHORITY},
      {LDNS_ARCOUNT_OFF, LDNS_SECTION_ADDITIONAL},
  };
  for (const auto& [off, section] : sections) {
    for (uint16_t i = 0, n = u16(datagram, off); i < n; ++i) {
      ldns_rr* raw = nullptr;
      if (ldns_wire2rr(&raw, wire, datagram.size(), &pos, section) != LDNS_STATUS_OK) {
        ldns_rr_free(raw);
        return;
      }
      RrPtr rr(raw);
      useRecord(rr.get(), records);
    }
  }
}

std::string instanceName(std::string_view name) {
  for (const auto& type : kMDNSServiceTypes) {
    if (name.size() > type.size() && name.ends_with(type) && name[name.size() - type.size() - 1] == '.') {
      return std::string(base::TrimSpace(name.substr(0, name.size() - type.size() - 1)));
    }
  }
  return "";
}

void mergeTXTEntries(const std::vector<std::string>& strings, std::map<std::string, std::string>& entries) {
  for (const auto& s : strings) {
    if (entries.size() >= kMDNSMaxTXTEntries) return;
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::ToLowerASCII(base::TrimSpace(std::string_view(s).substr(0, eq)));
    if (key.empty()) continue;
    entries.try_emplace(std::move(key), base::TrimSpace(std::string_view(s).substr(eq + 1)));
  }
}

Identity identityFromTXT(const std::map<std::string, std::string>& entries) {
  auto get = [&](const char* key) -> std::string {
    auto it = entries.find(key);
    return it == entries.end() ? "" : it->second;
  };
  Identity id;
  id.Manufacturer = get("usb_mfg");
  id.Model = get("usb_mdl");
  id.UUID = get("uuid");
  if (id.Model.empty()) {
    for (const char* key : {"ty", "product", "mdl"}) {
      std::string v = cleanValue(get(key));
      if (v.empty() || isModelNoise(v)) continue;
      std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(v);
      break;
    }
  }
  for (const char* key : {"sn", "serialnumber", "serial", "usb_sn"}) {
    if (auto v = get(key); !v.empty()) {
      id.Serial = v;
      break;
    }
  }
  Normalize(id);
  return id;
}

Identity identityFromMDNS(const MDNSRecords& records) {
  Identity id = identityFromTXT(records.TXT);
  id.Hostname = cleanHostname(records.Instance);
  if (id.Hostname.empty()) id.Hostname = cleanHostname(records.SRVTarget);
  return id;
}

}  // namespace detail

std::optional<Identity> MDNS(const base::Context& ctx, const std::string& ip, base::Duration timeout) {
  auto parsed = base::ParseIPv4(ip);
  if (!parsed) return std::nullopt;
  in_addr addr{htonl(*parsed)};
  if (ctx.Done()) return std::nullopt;
  const auto deadline = base::Clock::now() + timeout;
  const base::ContextFd ended(ctx);

  // A connected socket: the kernel passes on only datagrams from ip:5353.
  FdCloser sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMDNSPort);
  to.sin_addr = addr;
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

  // All four questions at once; one listening window serves every reply.
  // The ICMP refusal of one question comes back as the error of a later
  // send, which the kernel then forgets: a printer that refuses is known
  // here or never.
  for (const auto& type : kMDNSServiceTypes) {
    auto query = buildMDNSQuery(type);
    if (!query) continue;
    if (send(sock.fd, query->data(), query->size(), MSG_NOSIGNAL) < 0 && errno == ECONNREFUSED) return std::nullopt;
  }

  MDNSRecords records;
  std::string buf(kMDNSReadBuffer, '\0');
  // A responder that floods the window is read only this far.
  size_t taken = 0;
  while (taken < kMDNSMaxBytes) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p[2] = {{sock.fd, POLLIN, 0}, {ended.fd(), POLLIN, 0}};
    int r = ppoll(p, 2, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the window closed
    if (p[1].revents != 0) return std::nullopt;
    ssize_t n = recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a refusal (ICMP port unreachable) ends the probe too
    taken += static_cast<size_t>(n);
    collectMDNSRecords(std::string_view(buf.data(), static_cast<size_t>(n)), records);
  }

  if (records.empty()) return std::nullopt;
  Identity id = identityFromMDNS(records);
  if (!worthKeeping(id)) return std::nullopt;
  id.Source = "mdns";
  return id;
}

}  // namespace corvane::probe

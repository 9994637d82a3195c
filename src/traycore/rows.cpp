// Printer rows: the agent's printers joined with the fleet's devices, and the
// texts shown about them.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <set>

#include "base/sort.h"
#include "base/text.h"
#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

constexpr std::string_view kUnidentified = "Impressora sem identificação";
constexpr std::string_view kSep = " · ";

std::string trimmedOpt(const std::optional<std::string>& s) { return s ? base::Trimmed(*s) : std::string(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Driver-link kinds in display order.
constexpr std::string_view kKnownKinds[] = {"print", "scan", "software", "manual"};

bool isKnownKind(std::string_view kind) {
  return std::find(std::begin(kKnownKinds), std::end(kKnownKinds), kind) != std::end(kKnownKinds);
}

std::string kindKey(std::string_view kind) { return base::ToLowerUnicode(base::TrimSpace(kind)); }

}  // namespace

std::string Row::DeviceID() const { return Device ? Device->DeviceID : ""; }
std::string Row::Nickname() const { return Device ? trimmedOpt(Device->Nickname) : ""; }
std::string Row::DriverName() const { return Device ? Device->PrintDriverName() : ""; }

namespace detail {

std::string deviceModelName(const fleet::Device* device) {
  if (device == nullptr || !device->Model) return "";
  std::string display = trimmedOpt(device->Model->DisplayName);
  if (!display.empty()) return display;
  return base::Trimmed(device->Model->Name);
}

std::string statusText(std::string_view status) {
  std::string s = base::ToLowerUnicode(base::TrimSpace(status));
  if (s == "online") return "OK";
  if (s == "offline") return "Off";
  return "?";
}

Row buildRow(const std::string& ip, const fleet::Device* device, const api::Printer* printer) {
  Row row;
  row.IP = ip;
  row.Status = "—";
  if (device != nullptr) row.Device = *device;
  if (printer != nullptr) row.Printer = *printer;
  std::string model, serial;
  if (device != nullptr) {
    row.Title = device->DisplayName();
    model = deviceModelName(device);
    serial = trimmedOpt(device->Serial);
  }
  if (printer != nullptr) {
    if (model.empty()) model = base::Trimmed(printer->Model);
    row.Status = statusText(printer->Status);
    row.Failures = printer->ConsecutiveFailures;
    if (device == nullptr) {
      row.New = true;
      if (row.Status == "?") row.Status = "Nova";
    }
    if (std::string s = base::Trimmed(printer->Serial); !s.empty()) serial = s;
  }
  if (row.Title.empty()) row.Title = model.empty() ? ip : model;
  if (row.Title.empty()) row.Title = kUnidentified;

  std::vector<std::string> parts;
  for (const std::string* p : std::initializer_list<const std::string*>{&ip, &model, &serial}) {
    if (!base::TrimSpace(*p).empty()) parts.push_back(*p);
  }
  if (row.New) parts.emplace_back("nova, a confirmar no servidor");
  if (row.Failures >= 3) parts.push_back(fmt::format("sem resposta há {} coletas", row.Failures));
  row.Subtitle = join(parts, kSep);
  return row;
}

}  // namespace detail

std::vector<Row> MergePrinters(const std::vector<api::Printer>& printers, const std::vector<fleet::Device>& devices) {
  // The first printer of each address.
  std::map<std::string, const api::Printer*> byIP;
  for (const auto& p : printers) {
    std::string ip = base::Trimmed(p.IP);
    if (!ip.empty()) byIP.emplace(ip, &p);
  }
  std::set<std::string> matched;
  std::vector<Row> rows;
  for (const auto& d : devices) {
    std::string ip = trimmedOpt(d.IP);
    const api::Printer* printer = nullptr;
    if (!ip.empty()) {
      if (auto it = byIP.find(ip); it != byIP.end()) {
        printer = it->second;
        matched.insert(ip);
      }
    }
    rows.push_back(detail::buildRow(ip, &d, printer));
  }
  for (const auto& p : printers) {
    std::string ip = base::Trimmed(p.IP);
    if (ip.empty() || matched.count(ip) != 0 || byIP.find(ip)->second != &p) continue;
    rows.push_back(detail::buildRow(ip, nullptr, &p));
  }
  base::StableSortAnyOrder(rows, [](const Row& a, const Row& b) {
    int c = CompareIPs(a.IP, b.IP);
    return c < 0 || (c == 0 && a.Title < b.Title);
  });
  return rows;
}

int CompareIPs(std::string_view a, std::string_view b) {
  return fleet::CompareIPs(base::TrimSpace(a), base::TrimSpace(b));
}

std::string ScanStatusText(const std::optional<api::ScanStatus>& scan, base::Time now) {
  if (!scan) return "";
  if (scan->Running) {
    if (scan->Subnets.empty()) return "Varrendo a rede…";
    const int64_t count = static_cast<int64_t>(scan->Subnets.size());
    // A negative count from the wire names no subnet, like one past the end.
    std::string subnet;
    if (scan->SubnetsDone >= 0 && scan->SubnetsDone < count) subnet = scan->Subnets[size_t(scan->SubnetsDone)];
    const int64_t position = scan->SubnetsDone < INT64_MAX ? scan->SubnetsDone + 1 : INT64_MAX;
    return fmt::format("Varrendo {} ({} de {})… {} impressora(s) até agora", subnet, position, count, scan->Printers);
  }
  if (!scan->Error.empty()) return "Última varredura falhou: " + scan->Error;
  if (scan->FinishedAt.IsZero()) return "";
  // "YYYY/MM/DD HH:MM:SS" in local time.
  const std::string stamp = scan->FinishedAt.LogStamp();
  std::string when = stamp.substr(11, 5);
  if (Sub(now, scan->FinishedAt) >= std::chrono::hours(24)) {
    when = stamp.substr(8, 2) + "/" + stamp.substr(5, 2) + " " + when;
  }
  std::string out = fmt::format("Última varredura às {}: {} impressora(s)", when, scan->Printers);
  if (scan->NewPrinters > 0) out += fmt::format(", {} nova(s)", scan->NewPrinters);
  return out;
}

std::string IdentityText(const std::optional<api::Status>& status, std::string_view hostname) {
  if (!status) return "Corvane";
  std::vector<std::string> parts;
  std::string org = base::Trimmed(status->CustomerName);
  if (org.empty()) org = base::Trimmed(status->CompanyName);
  if (!org.empty()) parts.push_back(org);
  std::string name = base::Trimmed(status->DisplayName);
  if (name.empty()) name = base::Trimmed(hostname);
  if (!name.empty()) parts.push_back(name);
  if (parts.empty()) return "Corvane";
  return join(parts, kSep);
}

std::string CollectorStatusText(bool collector) {
  return collector ? "Este PC é o leitor da rede" : "Em espera — outro PC lê os contadores";
}

std::string LinkKindLabel(std::string_view kind) {
  std::string key = kindKey(kind);
  if (key.empty()) return "Outros";
  if (key == "print") return "Impressão";
  if (key == "scan") return "Digitalização";
  if (key == "software") return "Programa";
  if (key == "manual") return "Manual";
  return base::Trimmed(kind);
}

std::vector<LinkGroup> GroupLinks(const std::vector<fleet::DriverLink>& links) {
  std::map<std::string, std::vector<fleet::DriverLink>> groups;
  std::vector<std::string> extra;
  for (const auto& l : links) {
    if (base::TrimSpace(l.URL).empty()) continue;
    std::string kind = kindKey(l.Kind);
    if (groups.count(kind) == 0 && !isKnownKind(kind)) extra.push_back(kind);
    groups[kind].push_back(l);
  }
  std::vector<std::string> order(std::begin(kKnownKinds), std::end(kKnownKinds));
  order.insert(order.end(), extra.begin(), extra.end());
  std::vector<LinkGroup> out;
  for (const auto& kind : order) {
    auto it = groups.find(kind);
    if (it == groups.end() || it->second.empty()) continue;
    out.push_back(LinkGroup{kind, LinkKindLabel(kind), std::move(it->second)});
    groups.erase(it);
  }
  return out;
}

std::string LinkButtonLabel(const fleet::DriverLink& link) {
  std::string label = base::Trimmed(link.Label);
  if (label.empty()) label = LinkKindLabel(link.Kind);
  std::string arch = base::Trimmed(link.Arch);
  if (arch.empty() || arch == "any") return label;
  return label + " (" + arch + ")";
}

std::vector<std::string> DeviceHeaderLines(const Row& row) {
  const fleet::Device* device = row.Device ? &*row.Device : nullptr;
  const api::Printer* printer = row.Printer ? &*row.Printer : nullptr;
  std::vector<std::string> lines;
  auto add = [&](std::string_view label, std::string_view value) {
    std::string v = base::Trimmed(value);
    if (!v.empty()) lines.push_back(std::string(label) + ": " + v);
  };
  std::string model = detail::deviceModelName(device);
  if (base::TrimSpace(model).empty() && printer != nullptr) model = printer->Model;
  add("Modelo", model);
  add("IP", row.IP);
  std::string serial = device != nullptr ? trimmedOpt(device->Serial) : "";
  if (serial.empty() && printer != nullptr) serial = printer->Serial;
  add("Série", serial);
  if (device != nullptr) {
    add("Local", trimmedOpt(device->Location));
    add("Etiqueta", trimmedOpt(device->AssetTag));
  }
  if (printer != nullptr && !printer->LastCollect.IsZero()) {
    lines.push_back(fmt::format("Contador: {} páginas", printer->TotalPages));
  }
  if (device == nullptr) lines.emplace_back("Impressora ainda não registada no servidor");
  return lines;
}

std::vector<DeviceOption> DeviceOptions(const std::vector<fleet::Device>& devices) {
  std::vector<DeviceOption> out;
  std::map<std::string, int> seen;
  // Every label given so far, and the catch-all's: a choice names one device.
  std::set<std::string> taken{std::string(kOtherDeviceLabel)};
  for (const auto& d : devices) {
    std::string name = base::Trimmed(d.DisplayName());
    if (name.empty()) name = kUnidentified;
    if (std::string ip = trimmedOpt(d.IP); !ip.empty()) name += " (" + ip + ")";
    // The k-th device of a label is "<label> #k"; a name that already reads
    // so (a device called "A #2") makes it count on to a free one.
    int k = ++seen[name];
    std::string label = k == 1 ? name : fmt::format("{} #{}", name, k);
    for (int n = k + 1; taken.count(label) != 0; ++n) label = fmt::format("{} #{}", name, n);
    taken.insert(label);
    out.push_back(DeviceOption{std::move(label), d.DeviceID});
  }
  out.push_back(DeviceOption{std::string(kOtherDeviceLabel), ""});
  return out;
}

std::vector<std::string> DeviceOptionLabels(const std::vector<DeviceOption>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const auto& o : options) out.push_back(o.Label);
  return out;
}

std::string LabelForDeviceID(const std::vector<DeviceOption>& options, std::string_view deviceId) {
  std::string_view id = base::TrimSpace(deviceId);
  if (!id.empty()) {
    for (const auto& o : options) {
      if (o.DeviceID == id) return o.Label;
    }
  }
  return std::string(kOtherDeviceLabel);
}

std::string DeviceIDForLabel(const std::vector<DeviceOption>& options, std::string_view label) {
  for (const auto& o : options) {
    if (o.Label == label) return o.DeviceID;
  }
  return "";
}

}  // namespace corvane::traycore

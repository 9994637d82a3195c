// JSON forms of the local API's records, both ways.

#include "api/records.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::api {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Builds one record's object, applying the "omitted when empty" rule where
// a key asks for it.
class Enc {
 public:
  Enc& Text(const char* key, const std::string& v, bool omitEmpty = false) {
    if (!(omitEmpty && v.empty())) j_[key] = v;
    return *this;
  }
  Enc& Bool(const char* key, bool v, bool omitEmpty = false) {
    if (!(omitEmpty && !v)) j_[key] = v;
    return *this;
  }
  Enc& Int(const char* key, int64_t v, bool omitEmpty = false) {
    if (!(omitEmpty && v == 0)) j_[key] = v;
    return *this;
  }
  Enc& Time(const char* key, const base::Time& t) {
    j_[key] = t.RFC3339Nano();
    return *this;
  }
  Enc& Texts(const char* key, const std::vector<std::string>& v, bool omitEmpty) {
    if (!(omitEmpty && v.empty())) j_[key] = v;
    return *this;
  }
  Enc& Raw(const char* key, ordered_json v) {
    j_[key] = std::move(v);
    return *this;
  }
  ordered_json Done() { return std::move(j_); }

 private:
  ordered_json j_ = ordered_json::object();
};

// Reads one record's keys through the shared field decoder, with the two
// kinds of value only the API has: times and fleet devices. A document that
// is neither an object nor null is an error naming the record.
class Dec : public base::JSONFields {
 public:
  Dec(const json& j, const char* record) : JSONFields(j, record) {
    if (!j.is_null() && !j.is_object()) {
      Fail(base::Errorf("json: cannot unmarshal {} into a value of type api.{}", base::JSONTypeName(j), record));
    }
  }

  void Time(const char* key, base::Time& out) {
    if (const json* v = Get(key)) {
      if (!v->is_string()) return Wrong(key, "time", *v);
      auto t = base::Time::Parse(v->get<std::string>());
      if (!t) return Fail(base::Errorf("json: field {}: {}", Field(key), t.error()));
      out = *t;
    }
  }
  void Devices(const char* key, std::optional<std::vector<fleet::Device>>& out) {
    if (const json* v = Get(key)) {
      if (!v->is_array()) return Wrong(key, "[]fleet.Device", *v);
      std::vector<fleet::Device> got;
      for (const auto& e : *v) {
        auto d = fleet::DeviceFromJSON(e);
        if (!d) return Fail(base::Wrap(d.error(), "json: field " + Field(key)));
        got.push_back(std::move(*d));
      }
      out = std::move(got);
    }
  }
};

template <typename T>
base::Result<T> finish(Dec& d, T v) {
  if (auto err = d.Err()) return err;
  return v;
}

}  // namespace

ordered_json ToJSON(const Status& v) {
  return Enc()
      .Text("version", v.Version)
      .Bool("connected", v.Connected)
      .Text("agentId", v.AgentID, true)
      .Text("uptime", v.Uptime)
      .Time("lastHeartbeat", v.LastHeartbeat)
      .Bool("collector", v.Collector)
      .Text("displayName", v.DisplayName, true)
      .Text("customerName", v.CustomerName, true)
      .Text("companyName", v.CompanyName, true)
      .Done();
}

ordered_json ToJSON(const Printer& v) {
  return Enc()
      .Text("ip", v.IP)
      .Text("model", v.Model)
      .Text("serial", v.Serial, true)
      .Text("status", v.Status)
      .Int("totalPages", v.TotalPages, true)
      .Int("colorPages", v.ColorPages, true)
      .Int("monoPages", v.MonoPages, true)
      .Time("lastSeen", v.LastSeen)
      .Time("lastCollect", v.LastCollect)
      .Int("consecutiveFailures", v.ConsecutiveFailures, true)
      .Time("lastSuccessAt", v.LastSuccessAt)
      .Time("knownSince", v.KnownSince)
      .Done();
}

ordered_json ToJSON(const std::vector<Printer>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& p : v) out.push_back(ToJSON(p));
  return out;
}

ordered_json ToJSON(const ScanStatus& v) {
  return Enc()
      .Bool("running", v.Running)
      .Time("startedAt", v.StartedAt)
      .Time("finishedAt", v.FinishedAt)
      .Texts("subnets", v.Subnets, false)
      .Int("subnetsDone", v.SubnetsDone)
      .Int("hosts", v.Hosts)
      .Int("printers", v.Printers)
      .Int("newPrinters", v.NewPrinters)
      .Text("error", v.Error, true)
      .Text("source", v.Source, true)
      .Done();
}

ordered_json ToJSON(const MachineInfo& v) {
  return Enc().Text("hostname", v.Hostname).Text("localIp", v.LocalIP).Text("osVersion", v.OSVersion).Done();
}

ordered_json ToJSON(const UpdateInfo& v) {
  return Enc()
      .Bool("available", v.Available)
      .Text("version", v.Version, true)
      .Text("url", v.URL, true)
      .Text("sha256", v.SHA256, true)
      .Text("state", v.State, true)
      .Bool("managedByService", v.ManagedByService, true)
      .Text("error", v.Error, true)
      .Done();
}

ordered_json ToJSON(const LogEntry& v) {
  return Enc().Time("timestamp", v.Timestamp).Text("level", v.Level).Text("message", v.Message).Done();
}

ordered_json ToJSON(const FleetInfo& v) {
  ordered_json devices = nullptr;
  if (v.Devices) {
    devices = ordered_json::array();
    for (const auto& d : *v.Devices) devices.push_back(fleet::ToJSON(d));
  }
  return Enc().Text("version", v.Version).Bool("collector", v.Collector).Raw("devices", std::move(devices)).Done();
}

ordered_json ToJSON(const AddPrinterRequest& v) { return Enc().Text("ip", v.IP).Done(); }

ordered_json ToJSON(const AddPrinterResult& v) {
  return Enc()
      .Bool("ok", v.OK)
      .Bool("added", v.Added)
      .Text("ip", v.IP)
      .Bool("isPrinter", v.IsPrinter)
      .Text("manufacturer", v.Manufacturer, true)
      .Text("model", v.Model, true)
      .Text("serial", v.Serial, true)
      .Text("hostname", v.Hostname, true)
      .Texts("macs", v.MACs, true)
      .Int("totalPages", v.TotalPages, true)
      .Bool("collected", v.Collected)
      .Text("message", v.Message, true)
      .Done();
}

ordered_json ToJSON(const NicknameRequest& v) {
  return Enc().Text("deviceId", v.DeviceID).Text("nickname", v.Nickname).Done();
}

ordered_json ToJSON(const IgnoreRequest& v) { return Enc().Text("deviceId", v.DeviceID).Done(); }

ordered_json ToJSON(const LocalActionRequest& v) {
  return Enc().Text("ip", v.IP).Int("timeoutMs", v.TimeoutMs, true).Raw("action", ordered_json(v.Action)).Done();
}

ordered_json ToJSON(const SupportRequestBody& v) {
  return Enc()
      .Text("deviceId", v.DeviceID, true)
      .Text("userName", v.UserName)
      .Text("userIdentifier", v.UserIdentifier)
      .Text("category", v.Category)
      .Text("description", v.Description)
      .Text("queueError", v.QueueError, true)
      .Done();
}

ordered_json ToJSON(const SupportResult& v) {
  return Enc()
      .Bool("ok", v.OK)
      .Text("url", v.URL, true)
      .Text("ticketId", v.TicketID, true)
      .Text("protocol", v.Protocol, true)
      .Text("code", v.Code, true)
      .Text("message", v.Message, true)
      .Done();
}

template <>
base::Result<Status> FromJSON<Status>(const json& j) {
  Status v;
  Dec d(j, "Status");
  d.Text("version", v.Version);
  d.Bool("connected", v.Connected);
  d.Text("agentId", v.AgentID);
  d.Text("uptime", v.Uptime);
  d.Time("lastHeartbeat", v.LastHeartbeat);
  d.Bool("collector", v.Collector);
  d.Text("displayName", v.DisplayName);
  d.Text("customerName", v.CustomerName);
  d.Text("companyName", v.CompanyName);
  return finish(d, std::move(v));
}

template <>
base::Result<Printer> FromJSON<Printer>(const json& j) {
  Printer v;
  Dec d(j, "Printer");
  d.Text("ip", v.IP);
  d.Text("model", v.Model);
  d.Text("serial", v.Serial);
  d.Text("status", v.Status);
  d.Int("totalPages", v.TotalPages);
  d.Int("colorPages", v.ColorPages);
  d.Int("monoPages", v.MonoPages);
  d.Time("lastSeen", v.LastSeen);
  d.Time("lastCollect", v.LastCollect);
  d.Int("consecutiveFailures", v.ConsecutiveFailures);
  d.Time("lastSuccessAt", v.LastSuccessAt);
  d.Time("knownSince", v.KnownSince);
  return finish(d, std::move(v));
}

template <>
base::Result<std::vector<Printer>> FromJSON<std::vector<Printer>>(const json& j) {
  std::vector<Printer> out;
  if (j.is_null()) return out;
  if (!j.is_array())
    return base::Errorf("json: cannot unmarshal {} into a value of type []api.Printer", base::JSONTypeName(j));
  for (const auto& e : j) {
    auto p = FromJSON<Printer>(e);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

template <>
base::Result<ScanStatus> FromJSON<ScanStatus>(const json& j) {
  ScanStatus v;
  Dec d(j, "ScanStatus");
  d.Bool("running", v.Running);
  d.Time("startedAt", v.StartedAt);
  d.Time("finishedAt", v.FinishedAt);
  d.Texts("subnets", v.Subnets);
  d.Int("subnetsDone", v.SubnetsDone);
  d.Int("hosts", v.Hosts);
  d.Int("printers", v.Printers);
  d.Int("newPrinters", v.NewPrinters);
  d.Text("error", v.Error);
  d.Text("source", v.Source);
  return finish(d, std::move(v));
}

template <>
base::Result<MachineInfo> FromJSON<MachineInfo>(const json& j) {
  MachineInfo v;
  Dec d(j, "MachineInfo");
  d.Text("hostname", v.Hostname);
  d.Text("localIp", v.LocalIP);
  d.Text("osVersion", v.OSVersion);
  return finish(d, std::move(v));
}

template <>
base::Result<UpdateInfo> FromJSON<UpdateInfo>(const json& j) {
  UpdateInfo v;
  Dec d(j, "UpdateInfo");
  d.Bool("available", v.Available);
  d.Text("version", v.Version);
  d.Text("url", v.URL);
  d.Text("sha256", v.SHA256);
  d.Text("state", v.State);
  d.Bool("managedByService", v.ManagedByService);
  d.Text("error", v.Error);
  return finish(d, std::move(v));
}

template <>
base::Result<LogEntry> FromJSON<LogEntry>(const json& j) {
  LogEntry v;
  Dec d(j, "LogEntry");
  d.Time("timestamp", v.Timestamp);
  d.Text("level", v.Level);
  d.Text("message", v.Message);
  return finish(d, std::move(v));
}

template <>
base::Result<std::vector<LogEntry>> FromJSON<std::vector<LogEntry>>(const json& j) {
  std::vector<LogEntry> out;
  if (j.is_null()) return out;
  if (!j.is_array())
    return base::Errorf("json: cannot unmarshal {} into a value of type []api.LogEntry", base::JSONTypeName(j));
  for (const auto& e : j) {
    auto p = FromJSON<LogEntry>(e);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

template <>
base::Result<FleetInfo> FromJSON<FleetInfo>(const json& j) {
  FleetInfo v;
  Dec d(j, "FleetInfo");
  d.Text("version", v.Version);
  d.Bool("collector", v.Collector);
  d.Devices("devices", v.Devices);
  return finish(d, std::move(v));
}

template <>
base::Result<AddPrinterRequest> FromJSON<AddPrinterRequest>(const json& j) {
  AddPrinterRequest v;
  Dec d(j, "AddPrinterRequest");
  d.Text("ip", v.IP);
  return finish(d, std::move(v));
}

template <>
base::Result<AddPrinterResult> FromJSON<AddPrinterResult>(const json& j) {
  AddPrinterResult v;
  Dec d(j, "AddPrinterResult");
  d.Bool("ok", v.OK);
  d.Bool("added", v.Added);
  d.Text("ip", v.IP);
  d.Bool("isPrinter", v.IsPrinter);
  d.Text("manufacturer", v.Manufacturer);
  d.Text("model", v.Model);
  d.Text("serial", v.Serial);
  d.Text("hostname", v.Hostname);
  d.Texts("macs", v.MACs);
  d.Int("totalPages", v.TotalPages);
  d.Bool("collected", v.Collected);
  d.Text("message", v.Message);
  return finish(d, std::move(v));
}

template <>
base::Result<NicknameRequest> FromJSON<NicknameRequest>(const json& j) {
  NicknameRequest v;
  Dec d(j, "NicknameRequest");
  d.Text("deviceId", v.DeviceID);
  d.Text("nickname", v.Nickname);
  return finish(d, std::move(v));
}

template <>
base::Result<IgnoreRequest> FromJSON<IgnoreRequest>(const json& j) {
  IgnoreRequest v;
  Dec d(j, "IgnoreRequest");
  d.Text("deviceId", v.DeviceID);
  return finish(d, std::move(v));
}

template <>
base::Result<LocalActionRequest> FromJSON<LocalActionRequest>(const json& j) {
  LocalActionRequest v;
  Dec d(j, "LocalActionRequest");
  d.Text("ip", v.IP);
  d.Int("timeoutMs", v.TimeoutMs);
  d.Raw("action", v.Action);
  return finish(d, std::move(v));
}

template <>
base::Result<SupportRequestBody> FromJSON<SupportRequestBody>(const json& j) {
  SupportRequestBody v;
  Dec d(j, "SupportRequestBody");
  d.Text("deviceId", v.DeviceID);
  d.Text("userName", v.UserName);
  d.Text("userIdentifier", v.UserIdentifier);
  d.Text("category", v.Category);
  d.Text("description", v.Description);
  d.Text("queueError", v.QueueError);
  return finish(d, std::move(v));
}

template <>
base::Result<SupportResult> FromJSON<SupportResult>(const json& j) {
  SupportResult v;
  Dec d(j, "SupportResult");
  d.Bool("ok", v.OK);
  d.Text("url", v.URL);
  d.Text("ticketId", v.TicketID);
  d.Text("protocol", v.Protocol);
  d.Text("code", v.Code);
  d.Text("message", v.Message);
  return finish(d, std::move(v));
}

template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = base::ParseFirstJSON(text);
  if (!j) return j.error();
  return FromJSON<T>(*j);
}

template base::Result<Status> Decode<Status>(std::string_view);
template base::Result<Printer> Decode<Printer>(std::string_view);
template base::Result<std::vector<Printer>> Decode<std::vector<Printer>>(std::string_view);
template base::Result<ScanStatus> Decode<ScanStatus>(std::string_view);
template base::Result<MachineInfo> Decode<MachineInfo>(std::string_view);
template base::Result<UpdateInfo> Decode<UpdateInfo>(std::string_view);
template base::Result<LogEntry> Decode<LogEntry>(std::string_view);
template base::Result<std::vector<LogEntry>> Decode<std::vector<LogEntry>>(std::string_view);
template base::Result<FleetInfo> Decode<FleetInfo>(std::string_view);
template base::Result<AddPrinterRequest> Decode<AddPrinterRequest>(std::string_view);
template base::Result<AddPrinterResult> Decode<AddPrinterResult>(std::string_view);
template base::Result<NicknameRequest> Decode<NicknameRequest>(std::string_view);
template base::Result<IgnoreRequest> Decode<IgnoreRequest>(std::string_view);
template base::Result<LocalActionRequest> Decode<LocalActionRequest>(std::string_view);
template base::Result<SupportRequestBody> Decode<SupportRequestBody>(std::string_view);
template base::Result<SupportResult> Decode<SupportResult>(std::string_view);

}  // namespace corvane::api

#include <type_traits>

#include "collector/collector.h"

namespace corvane::collector {

namespace {

template <typename J>
void readingJSON(J& j, const PrinterReading& r) {
  j = J::object();
  j["ip"] = r.IP;
  j["totalPages"] = r.TotalPages;
  j["monoPages"] = r.MonoPages;
  j["colorPages"] = r.ColorPages;
  j["tonerBlack"] = r.TonerBlack;
  j["tonerCyan"] = r.TonerCyan;
  j["tonerMagenta"] = r.TonerMagenta;
  j["tonerYellow"] = r.TonerYellow;
  j["printerStatus"] = r.PrinterStatus;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto table = [&](const char* key, const RawValues& v) {
    if (v.empty()) return;
    J& t = j[key] = J::object();
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      // The table's keys are distinct and in order already: appended, not
      // looked up one by one (a linear search each in an ordered object).
      auto& fields = t.template get_ref<typename J::object_t&>();
      fields.reserve(v.size());
      for (const auto& [oid, value] : v) fields.emplace_back(oid, value);
    } else {
      for (const auto& [oid, value] : v) t[oid] = value;
    }
  };
  text("serialNumber", r.SerialNumber);
  table("rawSnmp", r.RawSnmp);
  table("rawSnmpFull", r.RawSnmpFull);
  if (r.RawSnmpFullTruncated) j["rawSnmpFullTruncated"] = true;
  if (!r.Consumables.empty()) {
    J& list = j["consumables"] = J::array();
    for (const auto& c : r.Consumables) list.push_back(J(c));
  }
  if (!r.Counters.empty()) {
    J& list = j["counters"] = J::array();
    for (const auto& c : r.Counters) list.push_back(J(c));
  }
  text("manufacturer", r.Manufacturer);
  text("model", r.Model);
  text("hostname", r.Hostname);
  text("sysDescr", r.SysDescr);
  text("identitySource", r.IdentitySource);
  text("firmware", r.Firmware);
  text("sysObjectId", r.SysObjectID);
  text("catalogModelId", r.CatalogModelID);
  if (r.CatalogVersion != 0) j["catalogVersion"] = r.CatalogVersion;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PrinterReading& r) { readingJSON(j, r); }
void to_json(nlohmann::json& j, const PrinterReading& r) { readingJSON(j, r); }

}  // namespace corvane::collector

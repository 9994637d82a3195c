// The tray's display rules of a registered device.

#include "base/text.h"
#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

// The trimmed text when present and not blank.
std::optional<std::string> nonBlank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = base::TrimSpace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string Device::DisplayName() const {
  if (auto s = nonBlank(Nickname)) return *s;
  if (Model) {
    if (auto s = nonBlank(Model->DisplayName)) return *s;
    if (auto s = nonBlank(Model->Name)) return *s;
  }
  if (auto s = nonBlank(Serial)) return *s;
  if (IP) return std::string(base::TrimSpace(*IP));
  return "";
}

std::string Device::PrintDriverName() const {
  if (DriverLinks) {
    for (const auto& l : *DriverLinks) {
      if (l.Kind != "print") continue;
      std::string_view name = base::TrimSpace(l.DriverName);
      if (!name.empty()) return std::string(name);
    }
  }
  if (Model) {
    if (auto s = nonBlank(Model->DriverName)) return *s;
  }
  return "";
}

}  // namespace corvane::fleet

#include "snmpifaces/snmpifaces.h"

#include <algorithm>

namespace corvane::snmpifaces {
namespace detail {

std::string pduToMAC(const snmpx::VarBind& vb) {
  if (vb.Type != snmpx::asn::OctetString || vb.Bytes.size() != 6) return "";
  if (std::all_of(vb.Bytes.begin(), vb.Bytes.end(), [](char c) { return c == 0; })) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(vb.Bytes.data());
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace detail

std::optional<std::vector<std::string>> GetInterfaceMACs(std::string_view ip, base::Duration timeout) {
  const base::Context ctx;  // bounded by the time-outs alone
  auto neg = snmpx::Negotiate(ctx, ip, snmpx::DefaultLadder, timeout);
  if (!neg) return std::nullopt;
  std::vector<std::string> macs;
  base::Error err = snmpx::Walk(ctx, *neg->session, kIfPhysAddress, [&](const snmpx::VarBind& vb) {
    std::string mac = detail::pduToMAC(vb);
    if (!mac.empty() && std::find(macs.begin(), macs.end(), mac) == macs.end()) macs.push_back(std::move(mac));
    return base::Error{};
  });
  // The session (and its socket) closes here on every path.
  if (err && macs.empty()) return std::nullopt;
  return macs;
}

}  // namespace corvane::snmpifaces

#include <gtest/gtest.h>

#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

using Opt = std::optional<std::string>;

Device withModel(Opt display, std::string name, Opt driver = std::nullopt) {
  Device d;
  d.Model = fleet::Model{};
  d.Model->DisplayName = std::move(display);
  d.Model->Name = std::move(name);
  d.Model->DriverName = std::move(driver);
  return d;
}

TEST(DeviceDisplayName, FirstNonBlankOfNicknameModelSerialThenIP) {
  struct Case {
    const char* name;
    Device dev;
    const char* want;
  };
  auto dev = [](Opt nick, Opt serial, Opt ip, std::optional<Device> base = std::nullopt) {
    Device d = base.value_or(Device{});
    d.Nickname = std::move(nick);
    d.Serial = std::move(serial);
    d.IP = std::move(ip);
    return d;
  };
  const Case cases[] = {
      {"nickname wins, trimmed", dev(" Sala 2 ", "S1", "10.0.0.1", withModel("Disp", "Name")), "Sala 2"},
      {"blank nickname gives the model display name", dev("  ", "S1", "10.0.0.1", withModel(" Disp ", "Name")), "Disp"},
      {"blank display name gives the model name", dev(std::nullopt, "S1", "10.0.0.1", withModel(" ", " Name ")),
       "Name"},
      {"no model gives the serial", dev(std::nullopt, " S1 ", "10.0.0.1"), "S1"},
      {"then the IP", dev(std::nullopt, "", " 10.0.0.1 "), "10.0.0.1"},
      {"a blank IP that is present", dev(std::nullopt, std::nullopt, "  "), ""},
      {"nothing at all", Device{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dev.DisplayName(), c.want);
  }
}

TEST(DevicePrintDriverName, FirstExactPrintLinkThenModel) {
  auto link = [](std::string kind, std::string driver) {
    DriverLink l;
    l.Kind = std::move(kind);
    l.DriverName = std::move(driver);
    return l;
  };
  struct Case {
    const char* name;
    std::vector<DriverLink> links;
    Opt modelDriver;
    const char* want;
  };
  const Case cases[] = {
      {"first print link with a name",
       {link("scan", "Scan X"), link("print", " "), link("print", " PCL 6 ")},
       "Model Drv",
       "PCL 6"},
      {"kind compared as stored", {link("Print", "Upper"), link(" print", "Spaced")}, " Model Drv ", "Model Drv"},
      {"blank model driver", {}, "  ", ""},
      {"no model driver", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = withModel(std::nullopt, "M", c.modelDriver);
    d.DriverLinks = c.links;
    EXPECT_EQ(d.PrintDriverName(), c.want);
  }
  EXPECT_EQ(Device{}.PrintDriverName(), "");
}

}  // namespace
}  // namespace corvane::fleet

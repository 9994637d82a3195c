#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "traycore/traycore.h"

namespace corvane::traycore {
namespace {

using ::testing::ElementsAre;
using Opt = std::optional<std::string>;

fleet::Device device(std::string id, Opt ip, Opt nickname = std::nullopt, Opt serial = std::nullopt) {
  fleet::Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  d.Nickname = std::move(nickname);
  d.Serial = std::move(serial);
  return d;
}

api::Printer printer(std::string ip, std::string model = "", std::string status = "online", std::string serial = "",
                     int64_t failures = 0) {
  api::Printer p;
  p.IP = std::move(ip);
  p.Model = std::move(model);
  p.Status = std::move(status);
  p.Serial = std::move(serial);
  p.ConsecutiveFailures = failures;
  return p;
}

std::vector<std::string> titles(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Title);
  return out;
}

TEST(MergePrinters, JoinsByTrimmedAddressAndMarksUnknownPrintersNew) {
  fleet::Device a = device("d1", " 10.0.0.5 ", "Sala 2", "DEV-SERIAL");
  a.Model.emplace();
  a.Model->Name = "LaserJet";
  fleet::Device twin = device("d2", "10.0.0.5", "Gêmea");
  fleet::Device noIP = device("d3", std::nullopt, "Sem IP B");
  fleet::Device noIP2 = device("d4", "", "Sem IP A");
  std::vector<api::Printer> printers = {
      printer("10.0.0.5", "HP M404", "offline", "PR-SERIAL"), printer("10.0.0.5 ", "second of the address"),
      printer("10.0.0.10", "Brother", "unknown", "", 3),      printer("  ", "no address"),
      printer("10.0.0.9", "Kyocera", "online", "", 2),
  };
  auto rows = MergePrinters(printers, {noIP, a, twin, noIP2});
  ASSERT_THAT(titles(rows), ElementsAre("Gêmea", "Sala 2", "Kyocera", "Brother", "Sem IP A", "Sem IP B"));

  const Row& joined = rows[1];
  EXPECT_EQ(joined.IP, "10.0.0.5");
  EXPECT_EQ(joined.DeviceID(), "d1");
  ASSERT_TRUE(joined.Printer);
  EXPECT_EQ(joined.Printer->Model, "HP M404");
  EXPECT_EQ(joined.Status, "Off");
  EXPECT_FALSE(joined.New);
  // The device's model names the row; the printer's serial wins.
  EXPECT_EQ(joined.Subtitle, "10.0.0.5 · LaserJet · PR-SERIAL");
  // Both devices of the address get its printer.
  ASSERT_TRUE(rows[0].Printer);
  EXPECT_EQ(rows[0].Printer->Model, "HP M404");

  EXPECT_TRUE(rows[2].New);
  EXPECT_EQ(rows[2].Status, "OK");
  EXPECT_EQ(rows[2].Subtitle, "10.0.0.9 · Kyocera · nova, a confirmar no servidor");
  EXPECT_EQ(rows[3].Status, "Nova");
  EXPECT_EQ(rows[3].Subtitle, "10.0.0.10 · Brother · nova, a confirmar no servidor · sem resposta há 3 coletas");
  EXPECT_FALSE(rows[4].Printer);
  EXPECT_EQ(rows[4].Status, "—");
  EXPECT_EQ(rows[4].IP, "");
}

TEST(MergePrinters, EqualAddressesKeepTheirOrderByTitleOnly) {
  auto rows = MergePrinters(
      {}, {device("x", std::nullopt, "B"), device("y", std::nullopt, "A"), device("z", std::nullopt, "A")});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].DeviceID(), "y");
  EXPECT_EQ(rows[1].DeviceID(), "z");
  EXPECT_EQ(rows[2].DeviceID(), "x");
  // Host names and addresses mixed: no strict order exists, the sort still
  // ends and keeps every row.
  auto mixed = MergePrinters({printer("10.0.0.9"), printer("10.0.0.1x"), printer("10.0.0.10"), printer("a")}, {});
  EXPECT_EQ(mixed.size(), 4u);
}

TEST(BuildRow, TitleFallsBackToModelAddressThenAFixedText) {
  struct Case {
    const char* name;
    std::string ip;
    std::optional<fleet::Device> dev;
    std::optional<api::Printer> prn;
    const char* title;
    const char* status;
  };
  fleet::Device blank = device("d", std::nullopt);
  const Case cases[] = {
      {"printer model", "10.0.0.1", std::nullopt, printer("10.0.0.1", " M1 ", "ONLINE "), "M1", "OK"},
      {"address", "10.0.0.1", std::nullopt, printer("10.0.0.1", "", "offline"), "10.0.0.1", "Off"},
      {"nothing", "", blank, std::nullopt, "Impressora sem identificação", "—"},
      {"device with a blank name and a printer", "10.0.0.2", blank, printer("10.0.0.2", "", "weird"), "10.0.0.2", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r = detail::buildRow(c.ip, c.dev ? &*c.dev : nullptr, c.prn ? &*c.prn : nullptr);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Status, c.status);
  }
}

TEST(CompareIPs, OrdersAddressesByOctetsAndEmptyLast) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.10", -1},    {" 10.0.0.10", "10.0.0.9 ", 1},
      {"10.0.0.1", " 10.0.0.1 ", 0},    {"", "10.0.0.1", 1},
      {"10.0.0.1", "  ", -1},           {"::ffff:10.0.0.2", "10.0.0.3", -1},
      {"printer.local", "10.0.0.1", 1}, {"abc", "abd", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int got = CompareIPs(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
  EXPECT_EQ(CompareIPs("10.0.0.200", "10.0.0.9"), 191);
}

TEST(ScanStatusText, ProgressFailureAndFinishTimes) {
  // A fixed zone without daylight saving (no tz database needed).
  setenv("TZ", "<-03>3", 1);
  tzset();
  auto finished = base::Time::Parse("2026-03-05T14:07:00Z");  // 11:07 local
  ASSERT_TRUE(finished);
  auto at = [&](std::chrono::minutes after) { return finished->Add(after); };
  using std::chrono::hours;
  using std::chrono::minutes;
  api::ScanStatus running{.Running = true, .Subnets = {"10.0.0.0/24", "10.1.0.0/24"}, .SubnetsDone = 1, .Printers = 4};
  api::ScanStatus done{.FinishedAt = *finished, .Printers = 7, .NewPrinters = 2};
  struct Case {
    const char* name;
    std::optional<api::ScanStatus> scan;
    base::Time now;
    const char* want;
  };
  auto with = [](api::ScanStatus s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"none", std::nullopt, at(minutes(0)), ""},
      {"running without subnets", api::ScanStatus{.Running = true}, at(minutes(0)), "Varrendo a rede…"},
      {"running", running, at(minutes(0)), "Varrendo 10.1.0.0/24 (2 de 2)… 4 impressora(s) até agora"},
      {"running, all done", with(running, [](auto& s) { s.SubnetsDone = 2; }), at(minutes(0)),
       "Varrendo  (3 de 2)… 4 impressora(s) até agora"},
      {"running, negative count", with(running, [](auto& s) { s.SubnetsDone = -1; }), at(minutes(0)),
       "Varrendo  (0 de 2)… 4 impressora(s) até agora"},
      {"running, count at the limit", with(running, [](auto& s) { s.SubnetsDone = INT64_MAX; }), at(minutes(0)),
       "Varrendo  (9223372036854775807 de 2)… 4 impressora(s) até agora"},
      {"failed", api::ScanStatus{.FinishedAt = *finished, .Error = "sem sub-redes"}, at(minutes(0)),
       "Última varredura falhou: sem sub-redes"},
      {"23 h 59 min ago", done, at(hours(23) + minutes(59)), "Última varredura às 11:07: 7 impressora(s), 2 nova(s)"},
      {"24 h ago", done, at(hours(24)), "Última varredura às 05/03 11:07: 7 impressora(s), 2 nova(s)"},
      {"no new printers", with(done, [](auto& s) { s.NewPrinters = 0; }), at(minutes(1)),
       "Última varredura às 11:07: 7 impressora(s)"},
      {"never finished", api::ScanStatus{}, at(minutes(0)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanStatusText(c.scan, c.now), c.want);
  }
}

TEST(IdentityText, CustomerOrCompanyThenAgentNameOrHostname) {
  struct Case {
    std::optional<api::Status> status;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "pc", "Corvane"},
      {api::Status{.DisplayName = " PC Sala ", .CustomerName = " ACME ", .CompanyName = "X"}, "pc", "ACME · PC Sala"},
      {api::Status{.CustomerName = " ", .CompanyName = "Acme Ltda"}, " pc-01 ", "Acme Ltda · pc-01"},
      {api::Status{}, "pc-01", "pc-01"},
      {api::Status{}, "  ", "Corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(IdentityText(c.status, c.host), c.want);
  }
  EXPECT_EQ(CollectorStatusText(true), "Este PC é o leitor da rede");
  EXPECT_EQ(CollectorStatusText(false), "Em espera — outro PC lê os contadores");
}

fleet::DriverLink link(std::string kind, std::string url, std::string label = "", std::string arch = "") {
  fleet::DriverLink l;
  l.Kind = std::move(kind);
  l.URL = std::move(url);
  l.Label = std::move(label);
  l.Arch = std::move(arch);
  return l;
}

TEST(GroupLinks, FixedKindsFirstThenOthersInFirstOrder) {
  auto groups = GroupLinks({link("manual", "u1"), link("PRINT", "u2"), link("fax", "u3"), link("print", "u4"),
                            link("scan", "  "), link("", "u5"), link(" Fax ", "u6")});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].Label, "Impressão");
  ASSERT_EQ(groups[0].Links.size(), 2u);
  EXPECT_EQ(groups[0].Links[0].URL, "u2");
  EXPECT_EQ(groups[0].Links[1].URL, "u4");
  EXPECT_EQ(groups[1].Label, "Manual");
  EXPECT_EQ(groups[2].Kind, "fax");
  EXPECT_EQ(groups[2].Label, "fax");
  EXPECT_EQ(groups[2].Links.size(), 2u);
  EXPECT_EQ(groups[3].Label, "Outros");
}

TEST(LinkLabels, KindLabelsAndArchitectureSuffix) {
  struct Case {
    const char* kind;
    const char* want;
  };
  const Case kinds[] = {{"", "Outros"},           {" PRINT ", "Impressão"}, {"scan", "Digitalização"},
                        {"Software", "Programa"}, {"manual", "Manual"},     {" Fax ", "Fax"}};
  for (const auto& c : kinds) EXPECT_EQ(LinkKindLabel(c.kind), c.want) << c.kind;

  EXPECT_EQ(LinkButtonLabel(link("print", "u", " PCL 6 ", " x64 ")), "PCL 6 (x64)");
  EXPECT_EQ(LinkButtonLabel(link("print", "u", "", "any")), "Impressão");
  EXPECT_EQ(LinkButtonLabel(link("scan", "u", "TWAIN", "  ")), "TWAIN");
  EXPECT_EQ(LinkButtonLabel(link("scan", "u", "TWAIN", "ANY")), "TWAIN (ANY)");
}

TEST(DeviceHeaderLines, DeviceFieldsWithPrinterFallbacks) {
  fleet::Device d = device("d1", "10.0.0.5", std::nullopt, "  ");
  d.Model.emplace();
  d.Model->Name = " ";
  d.Location = " 2º andar ";
  d.AssetTag = "";
  api::Printer p = printer("10.0.0.5", "HP M404", "online", "PR1");
  p.TotalPages = 0;
  p.LastCollect = base::Time::Now();
  Row both = detail::buildRow("10.0.0.5", &d, &p);
  EXPECT_THAT(DeviceHeaderLines(both),
              ElementsAre("Modelo: HP M404", "IP: 10.0.0.5", "Série: PR1", "Local: 2º andar", "Contador: 0 páginas"));

  api::Printer never = printer("10.0.0.6", "", "unknown");
  EXPECT_THAT(DeviceHeaderLines(detail::buildRow("10.0.0.6", nullptr, &never)),
              ElementsAre("IP: 10.0.0.6", "Impressora ainda não registada no servidor"));
}

TEST(DeviceOptions, LabelsStayUniqueWhateverTheNames) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // nicknames, no addresses
    std::vector<std::string> want;   // the catch-all left out
  };
  const Case cases[] = {
      {"a name that reads like a counted one comes first", {"A #2", "A", "A"}, {"A #2", "A", "A #3"}},
      {"it comes later", {"A", "A", "A #2", "A #2"}, {"A", "A #2", "A #2 #2", "A #2 #3"}},
      {"a gap is skipped", {"A #3", "A", "A", "A"}, {"A #3", "A", "A #2", "A #4"}},
      {"the catch-all's own text", {"Outra / Não sei"}, {"Outra / Não sei #2"}},
      {"one name three times", {"X", "X", "X"}, {"X", "X #2", "X #3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fleet::Device> devices;
    for (size_t i = 0; i < c.names.size(); ++i)
      devices.push_back(device("d" + std::to_string(i), std::nullopt, c.names[i]));
    auto opts = DeviceOptions(devices);
    auto want = c.want;
    want.push_back("Outra / Não sei");
    EXPECT_EQ(DeviceOptionLabels(opts), want);
    // Each label leads back to its own device, the catch-all to none.
    for (const auto& o : opts) EXPECT_EQ(DeviceIDForLabel(opts, o.Label), o.DeviceID) << o.Label;
  }
}

TEST(DeviceOptions, UniqueLabelsAndTheCatchAllLast) {
  auto opts = DeviceOptions({device("a", std::nullopt, "X"), device("b", std::nullopt, "X"), device("c", " ", "X"),
                             device("d", "10.0.0.1", "X"), device("e", std::nullopt)});
  EXPECT_THAT(DeviceOptionLabels(opts),
              ElementsAre("X", "X #2", "X #3", "X (10.0.0.1)", "Impressora sem identificação", "Outra / Não sei"));
  EXPECT_EQ(opts.back().DeviceID, "");

  struct Case {
    const char* id;
    const char* label;
  };
  const Case cases[] = {{"b", "X #2"}, {" d ", "X (10.0.0.1)"}, {"zz", "Outra / Não sei"}, {"  ", "Outra / Não sei"}};
  for (const auto& c : cases) EXPECT_EQ(LabelForDeviceID(opts, c.id), c.label) << c.id;
  EXPECT_EQ(DeviceIDForLabel(opts, "X #3"), "c");
  EXPECT_EQ(DeviceIDForLabel(opts, "Outra / Não sei"), "");
  EXPECT_EQ(DeviceIDForLabel(opts, "X #3 "), "");
}

TEST(RowAccessors, ComeFromTheDevice) {
  fleet::Device d = device("d1", "10.0.0.5", " Sala ");
  fleet::DriverLink l = link("print", "u");
  l.DriverName = "PCL 6";
  d.DriverLinks = std::vector<fleet::DriverLink>{l};
  Row r = detail::buildRow("10.0.0.5", &d, nullptr);
  EXPECT_EQ(r.DeviceID(), "d1");
  EXPECT_EQ(r.Nickname(), "Sala");
  EXPECT_EQ(r.DriverName(), "PCL 6");
  Row bare = detail::buildRow("10.0.0.5", nullptr, nullptr);
  EXPECT_EQ(bare.DeviceID() + bare.Nickname() + bare.DriverName(), "");
}

}  // namespace
}  // namespace corvane::traycore

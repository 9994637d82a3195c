// Adding and forgetting printers against real hosts of a private subnet:
// each test runs alone in a namespace pair built by testing/netns/netns.sh
// (this process in the agent namespace, 10.203.0.2/24), with the hosts of
// testing/scan/plant.sh: an snmpsim printer on .3 (no TCP port open), port
// 515 alone on .4, a router's ports 9100 and 80 on .5, and nothing on .9.

#include <gtest/gtest.h>

#include <cstdlib>

#include "svc/test_util.h"
#include "testing/netns.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = testing::HarnessNetns();
    if (ns.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    ASSERT_TRUE(testing::InsideNetns(ns, "cvt-scan-svc-"));
    const std::string cmd = "bash " SCAN_PEERS_DIR "/plant.sh start " + peers.Path() + " hosts >" +
                            peers.File("plant.log") + " 2>&1 || (cat " + peers.File("plant.log") + "; false)";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    planted = true;
  }
  void TearDown() override {
    bed.agent.reset();
    if (planted) std::system(("bash " SCAN_PEERS_DIR "/plant.sh stop " + peers.Path() + " >/dev/null 2>&1").c_str());
  }

  api::AddPrinterResult Add(Agent& a, const std::string& ip) {
    auto r = a.AddPrinterByIP(base::Context::WithTimeout({}, 25s), ip);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : api::AddPrinterResult{};
  }

  testing::TempDir peers{"corvane-svc-site", 0755};
  bool planted = false;
  AgentBed bed;
};

// One address per case, each in a namespace of its own so that the slow
// ones (every time-out of the probe and of the read) run side by side.
struct AddCase {
  const char* name;
  const char* ip;
  bool ok, isPrinter, added, collected, inRoster;
  const char* message;
  const char* logLine;
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddOne : public Site, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddOne, AnswersWithTheOutcomeAndItsMessage) {
  const AddCase& c = GetParam();
  Agent& a = bed.Make();
  auto got = Add(a, c.ip);
  EXPECT_EQ(got.IP, c.ip);
  EXPECT_EQ(got.OK, c.ok);
  EXPECT_EQ(got.IsPrinter, c.isPrinter);
  EXPECT_EQ(got.Added, c.added);
  EXPECT_EQ(got.Collected, c.collected);
  EXPECT_EQ(got.Message, c.message);
  EXPECT_EQ(Access::roster(a).count(c.ip), c.inRoster ? 1u : 0u);
  EXPECT_EQ(CountLines(Access::logs(a), c.logLine), 1) << c.logLine;
}

const AddCase kAddCases[] = {
    {"snmp_printer", "10.203.0.3", true, true, true, true, true, "Impressora adicionada e lida",
     "add-printer: 10.203.0.3 adicionada à coleta local (Brother HL-L6400DW series)"},
    // Ports 9100 and 80 open, a router's page, no SNMP.
    {"router", "10.203.0.5", true, false, false, false, false,
     "O endereço responde, mas não parece ser uma impressora (só portas TCP abertas, sem SNMP)",
     "add-printer: 10.203.0.5 responde mas não é impressora ()"},
    // An LPD port alone makes a printer that nothing can read.
    {"unreadable_printer", "10.203.0.4", true, true, true, false, true,
     "Adicionada à lista; a leitura SNMP não respondeu agora, o serviço volta a tentar no próximo ciclo",
     "collect-ip: no response from 10.203.0.4"},
    {"nothing", "10.203.0.9", false, false, false, false, false,
     "Nada respondeu em 10.203.0.9: portas 9100/515/631/80/443 fechadas e sem resposta SNMP (community public). "
     "Confirme o IP e se a impressora está ligada.",
     "add-printer: 10.203.0.9 sem resposta"},
};
INSTANTIATE_TEST_SUITE_P(Site, AddOne, ::testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Site, AnAddedPrinterIsReadIntoTheRosterAndItsHeldReading) {
  Agent& a = bed.Make();
  auto printer = Add(a, "10.203.0.3");
  ASSERT_TRUE(printer.Collected);
  EXPECT_EQ(printer.TotalPages, 48211);
  EXPECT_EQ(printer.Serial, "E73104K5N512345");
  EXPECT_EQ(printer.Manufacturer, "Brother");
  EXPECT_EQ(Access::roster(a)["10.203.0.3"], "Brother HL-L6400DW series");
  EXPECT_TRUE(Access::wasWalked(a, "10.203.0.3"));
  auto held = a.GetLastPrinterReadings();
  ASSERT_TRUE(held && held->count("10.203.0.3"));
  EXPECT_EQ(held->at("10.203.0.3")->TotalPages, 48211);
  EXPECT_EQ(held->at("10.203.0.3")->CollectedAt, bed.clock->Now());
  EXPECT_EQ(held->at("10.203.0.3")->SerialNumber, "E73104K5N512345");
  // The reading went out with its full walk; the held copy keeps none of
  // its values.
  EXPECT_TRUE(held->at("10.203.0.3")->RawSnmpFull.empty());
  EXPECT_TRUE(held->at("10.203.0.3")->RawSnmp.empty());
  auto health = a.GetKnownPrinterHealth()["10.203.0.3"];
  EXPECT_EQ(health, (KnownPrinterHealth{0, bed.clock->Now(), bed.clock->Now()}));

  // Added again: read again, and the log says it was known.
  auto again = Add(a, "10.203.0.3");
  EXPECT_TRUE(again.Added);
  EXPECT_TRUE(again.Collected);
  EXPECT_EQ(CountLines(Access::logs(a), "add-printer: 10.203.0.3 já estava na coleta local; relendo"), 1);
}

TEST_F(Site, ForgettingAnAddedPrinterClearsRosterStoreMarkAndReading) {
  Agent& a = bed.Make();
  ASSERT_TRUE(Add(a, "10.203.0.3").Collected);
  Access::store(a).UpsertIdentity("10.203.0.3", {"02:00:00:00:00:03"}, "E73104K5N512345", "Brother", "");

  EXPECT_TRUE(a.ForgetPrinterLocal("10.203.0.3"));
  EXPECT_EQ(Access::roster(a).count("10.203.0.3"), 0u);
  EXPECT_EQ(a.GetKnownPrinterHealth().count("10.203.0.3"), 0u);
  EXPECT_FALSE(Access::store(a).GetIdentity("10.203.0.3"));
  EXPECT_FALSE(Access::wasWalked(a, "10.203.0.3"));
  EXPECT_FALSE(a.GetLastPrinterReadings());
  EXPECT_FALSE(a.ForgetPrinterLocal("10.203.0.3"));
  EXPECT_EQ(CountLines(Access::logs(a), "forget-local: ip=10.203.0.3 esquecido nesta máquina"), 1);

  // Added once more, it comes back as a new printer.
  auto back = Add(a, "10.203.0.3");
  EXPECT_TRUE(back.Collected);
  EXPECT_EQ(CountLines(Access::logs(a), "add-printer: 10.203.0.3 adicionada à coleta local ("), 2);
}

}  // namespace
}  // namespace corvane::svc

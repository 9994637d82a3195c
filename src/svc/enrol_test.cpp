// Enrolment and the server's events against the stand-in management server:
// install and register with their payloads and the saved answer, the
// install block, the token mismatch, deactivation, the dispatcher's table,
// a catalog refresh that outlasts the server's ping timeout; and what the
// restart helper runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/version.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "svc/mgmt_test_util.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFleetPath = "/print-fleet/agent/fleet";

const json kCatalog = {{"schemaVersion", "1.0.0"},
                       {"catalogVersion", 3},
                       {"profiles", json::array({{{"key", "base"}, {"document", json::object()}}})},
                       {"models", json::array()}};

class Enrol : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(Route("/print-fleet/catalog/profiles", kCatalog));
    ASSERT_FALSE(Route(kFleetPath, {{"version", "7"}, {"devices", json::array()}}));
  }

  base::Error Route(const std::string& path, const json& body, int delayMs = 0) {
    return server->Command({{"cmd", "route"}, {"path", path}, {"status", 200}, {"body", body}, {"delayMs", delayMs}})
        .error();
  }

  json Requests(const std::string& path) {
    auto r = server->Command({{"cmd", "requests"}, {"path", path}});
    return r ? (*r)["requests"] : json::array();
  }

  // GET `path` of the started agent's local API.
  json Local(Agent& a, const std::string& path) {
    httpclient::Request req;
    req.Method = "GET";
    req.URL = "http://127.0.0.1:" + std::to_string(Access::apiPort(a)) + path;
    auto got = httpclient::Client().Do(base::Context::WithTimeout({}, 10s), req);
    if (!got || got->Status != 200) {
      ADD_FAILURE() << path << ": " << (got ? std::to_string(got->Status) : got.error().Message());
      return nullptr;
    }
    auto j = base::ParseJSON(got->Body);
    return j ? *j : json();
  }

  int Connects() {
    auto st = server->Command({{"cmd", "state"}});
    return st ? (*st)["connects"].get<int>() : -1;
  }

  // Real time: what the agent's reader and tasks do needs a moment.
  bool WaitLine(const std::string& text, int count = 1, base::Duration limit = 10s) {
    const auto until = base::Clock::now() + limit;
    while (CountLines(Access::logs(*bed.agent), text) < count) {
      if (base::Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool WaitConnects(int n) {
    for (int i = 0; i < 500; ++i) {
      if (Connects() >= n && server->Live() == 1 && Access::connected(*bed.agent)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The agent, which may read `none`, stops before it goes.
  void TearDown() override { bed.agent.reset(); }

  // No interfaces: a scan the events start has no subnet to reach.
  FixedInterfaces none{{}};
};

std::set<std::string> Keys(const json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

TEST_F(Enrol, AFreshCodeInstallsSavesTheAnswerAndTheNextConnectionRegisters) {
  ::setenv("USERNAME", "maria", 1);
  bed.opts.host.interfaces = &none;
  ASSERT_FALSE(server->Reply("agent:install", json::array({{{"emit", "agent:installed"},
                                                            {"data",
                                                             {{"agentToken", "tok-1"},
                                                              {"instanceId", "srv-inst-9"},
                                                              {"customerName", "  Clínica Boa Vista "},
                                                              {"companyName", "\tMatriz\n"},
                                                              {"templates", json::array({{{"id", "t1"}}})}}}}})));
  // A null name is absent; a present one replaces the held one, trimmed.
  ASSERT_FALSE(server->Reply("agent:register",
                             json::array({{{"emit", "agent:registered"},
                                           {"data", {{"customerName", nullptr}, {"companyName", " Filial "}}}}})));
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());

  ASSERT_FALSE(server->WaitEvents("agent:install", 1, 10s));
  const json install = server->Events("agent:install")[0].data;
  EXPECT_EQ(Keys(install),
            (std::set<std::string>{"osVersion", "arch", "installCode", "machineHash", "displayName", "hostname",
                                   "localIp", "agentVersion", "buildSha", "windowsUserHash"}));
  EXPECT_EQ(install["installCode"], "code-1");
  EXPECT_EQ(install["machineHash"], "inst-1");
  EXPECT_EQ(install["osVersion"], osVersion());
  EXPECT_EQ(install["arch"], osVersion().substr(osVersion().find('/') + 1));
  EXPECT_EQ(install["displayName"], "PC de teste");
  EXPECT_EQ(install["hostname"], "pc-test");
  EXPECT_EQ(install["localIp"], "127.0.0.1");
  EXPECT_EQ(install["agentVersion"], "2.4.7");
  EXPECT_EQ(install["buildSha"], base::kRevision);
  EXPECT_EQ(install["windowsUserHash"], "94aec9fbed989ece189a7e172c9cf41669050495152bc4c1dbf2a38d7fd85627");

  ASSERT_TRUE(WaitLine("agentToken saved — agent fully installed: srv-inst-9"));
  ASSERT_TRUE(WaitLine("received 1 template(s) from server"));
  ASSERT_EQ(Access::templates(a)->size(), 1u);
  EXPECT_EQ(CountLines(Access::logs(a), R"(sessão: cliente="Clínica Boa Vista" empresa="Matriz")"), 1);
  // The file holds exactly what a save of the answered record writes.
  config::Config want = bed.cfg;
  want.AgentToken = "tok-1";
  want.InstanceID = "srv-inst-9";
  want.CustomerName = "Clínica Boa Vista";
  want.CompanyName = "Matriz";
  ASSERT_FALSE(config::Save(bed.Path("golden.json"), want));
  EXPECT_EQ(*base::ReadFile(bed.Path("config.json")), *base::ReadFile(bed.Path("golden.json")));
  ASSERT_TRUE(WaitLine("catalog refresh (after install): version 3"));
  EXPECT_EQ(Requests("/print-fleet/catalog/profiles")[0]["authorization"], "Bearer tok-1");
  ASSERT_TRUE(WaitLine("fleet refresh (after install): v7, 0 dispositivos"));
  EXPECT_EQ(Requests(kFleetPath)[0]["authorization"], "Bearer tok-1");

  ASSERT_FALSE(server->Disconnect());
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 10s));
  const auto reg = server->Events("agent:register")[0];
  EXPECT_EQ(reg.conn, 2);
  EXPECT_EQ(Keys(reg.data),
            (std::set<std::string>{"osVersion", "arch", "agentToken", "instanceId", "machineHash", "displayName",
                                   "hostname", "localIp", "agentVersion", "buildSha", "windowsUserHash"}));
  EXPECT_EQ(reg.data["agentToken"], "tok-1");
  EXPECT_EQ(reg.data["instanceId"], "srv-inst-9");
  EXPECT_EQ(reg.data["machineHash"], "srv-inst-9");
  ASSERT_TRUE(WaitLine(R"(server acknowledged registration: {"companyName":" Filial ","customerName":null})"));
  ASSERT_TRUE(WaitLine("catalog refresh (after register): version 3"));
  ASSERT_TRUE(WaitLine("fleet refresh (after register): v7, 0 dispositivos"));
  EXPECT_EQ(CountLines(Access::logs(a), R"(sessão: cliente="Clínica Boa Vista" empresa="Filial")"), 1);
  want.CompanyName = "Filial";
  ASSERT_FALSE(config::Save(bed.Path("golden.json"), want));
  EXPECT_EQ(*base::ReadFile(bed.Path("config.json")), *base::ReadFile(bed.Path("golden.json")));
  // An answer without templates keeps the ones held; the initial scan is
  // armed by the first answer only.
  EXPECT_EQ(Access::templates(a)->size(), 1u);
  EXPECT_EQ(CountLines(Access::logs(a), "initial scan scheduled in 30s"), 1);
  EXPECT_EQ(server->Events("agent:install").size(), 1u);
}

TEST_F(Enrol, ARateLimitWithholdsTheInstallForFifteenMinutes) {
  bed.opts.host.interfaces = &none;
  ASSERT_FALSE(server->Reply(
      "agent:install",
      json::array({{{"emit", "agent:error"}, {"data", {{"code", "INSTALL_RATE_LIMIT"}, {"message", "slow down"}}}}})));
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLine("Muitas tentativas de instalação — aguarde 15 minutos"));

  // The bed's clock stands at 08:00:00 local.
  ASSERT_FALSE(server->Disconnect());
  ASSERT_TRUE(WaitConnects(2));
  ASSERT_TRUE(WaitLine("instalação bloqueada por excesso de tentativas — nova tentativa depois de 08:15:00"));
  EXPECT_EQ(server->Events("agent:install").size(), 1u);

  // A wall clock stepped an hour ahead lifts nothing: the block holds its
  // fifteen minutes, and its end shows on the stepped clock.
  bed.clock->StepWall(1h);
  ASSERT_FALSE(server->Disconnect());
  ASSERT_TRUE(WaitConnects(3));
  ASSERT_TRUE(WaitLine("nova tentativa depois de 09:15:00"));

  // One second before the end the block holds; at its end it is over.
  bed.clock->Advance(15min - 1s);
  ASSERT_FALSE(server->Disconnect());
  ASSERT_TRUE(WaitConnects(4));
  ASSERT_TRUE(WaitLine("nova tentativa depois de 09:15:00", 2));
  ASSERT_FALSE(server->Reply("agent:install", json::array()));
  bed.clock->Advance(1s);
  ASSERT_FALSE(server->Disconnect());
  ASSERT_FALSE(server->WaitEvents("agent:install", 2, 10s));
  EXPECT_EQ(server->Events("agent:install")[1].conn, 5);
  EXPECT_EQ(server->Events("agent:register").size(), 0u);
}

TEST_F(Enrol, ATokenOfAnotherMachineIsDroppedAndTheCodeReinstalls) {
  struct Case {
    const char* name;
    std::string code;
    bool blocked;
    std::string line;
    size_t installs;
  };
  const Case cases[] = {
      {"with a code, at once on the same connection", "code-1", false,
       "a reinstalar nesta máquina com a mesma chave de cliente", 1},
      {"with a code, while blocked", "code-1", true, "reinstalação adiada — bloqueio de tentativas até 08:10:00", 0},
      {"without a code", "", false,
       "config sem chave de cliente — reconfigurar o agente pela bandeja (o próximo arranque vai falhar a validação)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBed one;
    one.opts.host.interfaces = &none;
    one.cfg.ServerURL = server->URL();
    one.cfg.InstallCode = c.code;
    one.cfg.AgentToken = "tok-old";
    ASSERT_FALSE(server->Command({{"cmd", "clear"}}).error());
    ASSERT_FALSE(server->Reply(
        "agent:register", json::array({{{"emit", "agent:error"},
                                        {"data", {{"code", "AGENT_TOKEN_MACHINE_MISMATCH"}, {"message", "pc-b"}}}}})));
    Agent& a = one.Make();
    if (c.blocked) Access::setInstallBlock(a, one.clock->Now().Add(10min));
    ASSERT_FALSE(a.Start());
    for (int i = 0; i < 3000 && CountLines(Access::logs(a), c.line) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(
        CountLines(Access::logs(a), "o token deste agente pertence a outra máquina (pc-b) — a apagar o token local"),
        1);
    EXPECT_EQ(CountLines(Access::logs(a), c.line), 1);
    if (c.installs > 0) {
      ASSERT_FALSE(server->WaitEvents("agent:install", 1, 10s));
      EXPECT_EQ(server->Events("agent:install")[0].conn, server->Events("agent:register")[0].conn);
    }
    auto saved = config::Load(one.Path("config.json"));
    if (c.code.empty()) {
      EXPECT_FALSE(saved);  // neither a token nor a code: the next start fails validation
      EXPECT_EQ(base::ReadFile(one.Path("config.json"))->find("tok-old"), std::string::npos);
    } else {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->AgentToken, "");
      EXPECT_EQ(saved->InstallCode, c.code);
    }
    ASSERT_FALSE(a.Stop());
    one.agent.reset();
    EXPECT_EQ(server->Events("agent:install").size(), c.installs);
  }
}

TEST_F(Enrol, DeactivationClearsTheSecretsAndStopsTheLinkForGood) {
  bed.opts.host.interfaces = &none;
  bed.cfg.AgentToken = "tok-1";
  ASSERT_FALSE(server->Reply("agent:register", json::array({{{"emit", "agent:deactivated"}}})));
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLine("DESATIVADO pelo administrador — encerrando permanentemente."));
  // The stop comes after the save.
  for (int i = 0; i < 3000 && !Access::stopped(a); ++i) std::this_thread::sleep_for(20ms);
  auto saved = config::Load(bed.Path("config.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->Deactivated);
  EXPECT_EQ(saved->AgentToken, "");
  EXPECT_EQ(saved->InstallCode, "");
  EXPECT_TRUE(Access::stopped(a));
  // The main loop and the link's loop end; nothing reconnects.
  for (int i = 0; i < 3000 && Access::tasks(a) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Access::tasks(a), 0u);
  EXPECT_FALSE(Access::connected(a));
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(server->Live(), 0);
  // The local API goes on answering, and says so.
  const json status = Local(a, "/status");
  EXPECT_EQ(status["connected"], false) << status.dump();
  EXPECT_EQ(status["version"], "2.4.7");
}

// Each case is one event handed to the dispatcher as the link's reader
// would; the lines and marks it must leave.
TEST_F(Enrol, TheDispatcherHandlesEachEventOfTheTable) {
  bed.opts.host.interfaces = &none;
  bed.cfg.AgentToken = "tok-1";
  bed.WritePrinters(R"({"printers": {"127.0.0.77": {"ip": "127.0.0.77", "macAddresses": ["aa:bb:cc:dd:ee:01"],
                        "serialNumber": "SN1", "firstSeenAt": "2024-05-01T07:00:00Z",
                        "lastSeenAt": "2024-05-01T07:00:00Z", "lastSuccessAt": "2024-05-01T07:00:00Z"}}})");
  bed.cfg.TrustedGatewayMACs = {"02:00:00:00:00:01"};
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitConnects(1));
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 10s));
  // The registration goes unanswered: the test refreshes the fleet store
  // (version 7) itself.
  Access::refreshFleet(a, "after register");
  ASSERT_TRUE(WaitLine("fleet refresh (after register): v7, 0 dispositivos"));

  enum Mark { Untouched, Marked };
  struct Case {
    const char* name;
    const char* event;
    std::string data;
    std::vector<std::string> lines;                // each logged once by this event
    Mark activity = Untouched;                     // lastServerCollectUnix
    std::optional<bool> collector = std::nullopt;  // the role afterwards
  };
  const Case cases[] = {
      {"unknown event", "agent:foo", "{}", {"unhandled event from server: agent:foo"}},
      {"scan ack", "agent:scan:ack", R"({"x":1})", {R"(scan ack: {"x":1})"}},
      {"scan trigger {}", "agent:scan:trigger", "{}", {}, Marked},
      {"scan trigger null", "agent:scan:trigger", "null", {}, Marked},
      {"scan trigger without payload", "agent:scan:trigger", "", {}, Marked},
      {"scan trigger undecodable", "agent:scan:trigger", "{nope", {}, Marked},
      {"scan trigger collectAfter null", "agent:scan:trigger", R"({"collectAfter":null})", {}, Marked},
      {"scan trigger collectAfter true", "agent:scan:trigger", R"({"collectAfter":true})", {}, Marked},
      {"scan trigger collectAfter false", "agent:scan:trigger", R"({"collectAfter":false})", {}, Untouched},
      {"collect trigger", "agent:collect:trigger", "", {}, Marked},
      {"heartbeat ack not an object",
       "agent:heartbeat:ack",
       "[1]",
       {"malformed agent:heartbeat:ack payload: json: cannot unmarshal array into Go value of type svc.heartbeatAck"}},
      {"heartbeat ack of a wrong type",
       "agent:heartbeat:ack",
       R"({"collector":"no"})",
       {"malformed agent:heartbeat:ack payload: "}},
      {"collector false",
       "agent:heartbeat:ack",
       R"({"collector":false})",
       {"papel na sub-rede: este PC ficou em espera (outro agente lê esta rede)"},
       Untouched,
       false},
      {"collector false again changes nothing", "agent:heartbeat:ack", R"({"collector":false})", {}, Untouched, false},
      {"collector absent makes this PC the collector",
       "agent:heartbeat:ack",
       "{}",
       {"papel na sub-rede: este PC passou a leitor da rede"},
       Untouched,
       true},
      {"collector null keeps it",
       "agent:heartbeat:ack",
       R"({"collector":null,"fleetVersion":""})",
       {},
       Untouched,
       true},
      // An equal version starts no refresh (the test's end counts them).
      {"fleetVersion of the held list", "agent:heartbeat:ack", R"({"fleetVersion":"7"})", {}, Untouched, true},
      {"another fleetVersion",
       "agent:heartbeat:ack",
       R"({"fleetVersion":"8"})",
       {"fleet refresh (heartbeat): v7, 0 dispositivos"},
       Untouched,
       true},
      {"stale catalog",
       "agent:heartbeat:ack",
       R"({"catalogStale":true})",
       {"catalog refresh (heartbeat says stale): version 3"},
       Untouched,
       true},
      {"forget {}", "agent:printer:forget", "{}", {"forget-printer: invalid payload: <nil>"}},
      {"forget not an object",
       "agent:printer:forget",
       "[]",
       {"forget-printer: invalid payload: json: cannot unmarshal array into Go value of type svc.forgetPrinter"}},
      {"forget a stored printer",
       "agent:printer:forget",
       R"({"ip":"127.0.0.77"})",
       {R"(forget-printer: ip=127.0.0.77 esquecido (serial="SN1" macs=[aa:bb:cc:dd:ee:01]) — relendo em modo aprendizagem)"}},
      {"forget it again",
       "agent:printer:forget",
       R"({"ip":"127.0.0.77"})",
       {"forget-printer: ip=127.0.0.77 não tinha identidade guardada — relendo"}},
      {"registered with templates",
       "agent:registered",
       R"({"templates":[{"id":"a"},{"id":"b"}]})",
       {"received 2 template(s) from server", "catalog refresh (after register): version 3",
        "fleet refresh (after register): v7"}},
      {"registered with bad templates",
       "agent:registered",
       R"({"templates":[{"id":1}]})",
       {R"(server acknowledged registration: {"templates":[{"id":1}]})", "fleet refresh (after register): v7"}},
      {"installed undecodable", "agent:installed", R"({"agentToken":5})", {"malformed agent:installed payload: "}},
      {"update undecodable", "agent:update", "[]", {"agent:update: malformed payload: "}},
      {"update to the running version",
       "agent:update",
       R"({"version":"2.4.7","url":"/x","sha256":"00"})",
       {"agent:update: already on v2.4.7 — ignoring"}},
      {"server error undecodable", "agent:error", "7", {"server error: 7"}},
      {"server error of another code",
       "agent:error",
       R"({"code":"NOPE","message":"m"})",
       {R"(server error: {"code":"NOPE","message":"m"})"}},
      {"gateway reset",
       "agent:reset:gateway",
       "",
       {"reset-gateway: trusted gateways and printer identities cleared — re-learning on next cycle"}},
      {"catalog notice", "agent:catalog:refresh", "", {"catalog refresh (server notice): version 3"}},
      {"command", "agent:command", R"({"action":"noop"})", {}},
      {"collect ip", "agent:collect:ip", R"({"ip":"127.0.0.78"})", {}},
      {"tunnel request without reqId", "agent:tunnel:request", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Access::logs(a).size();
    bed.clock->Advance(1ms);
    Access::setServerActivity(a, base::Time());
    Access::dispatch(a, c.event, c.data);
    for (const auto& line : c.lines) {
      bool seen = false;
      for (int i = 0; i < 500 && !seen; ++i) {
        auto logs = Access::logs(a);
        seen = CountLines(std::vector<std::string>(logs.begin() + static_cast<long>(before), logs.end()), line) == 1;
        if (!seen) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(seen) << line;
    }
    auto logs = Access::logs(a);
    std::vector<std::string> mine(logs.begin() + static_cast<long>(before), logs.end());
    if (std::string(c.event) != "agent:foo") {
      EXPECT_EQ(CountLines(mine, "unhandled event"), 0);
    }
    const int64_t mono = std::chrono::nanoseconds(bed.clock->Monotonic().time_since_epoch()).count();
    EXPECT_EQ(Access::serverActivity(a), c.activity == Marked ? mono : 0);
    if (c.collector) {
      EXPECT_EQ(Access::collector(a), *c.collector);
    }
  }
  // The forgotten printer left the store; the gateway reset emptied the
  // trusted list; the registered answer replaced the templates once.
  EXPECT_FALSE(Access::store(a).GetIdentity("127.0.0.77"));
  EXPECT_TRUE(Access::config(a).TrustedGatewayMACs.empty());
  EXPECT_TRUE(Access::config(a).GatewayResetAt.has_value());
  ASSERT_EQ(Access::templates(a)->size(), 2u);
  EXPECT_EQ(CountLines(Access::logs(a), "papel na sub-rede"), 2);
  EXPECT_NE(Access::heartbeatAck(a), 0);
  // Fleet requests: the test's own, the other fleetVersion's and the two
  // registered answers'.
  EXPECT_EQ(CountLines(Access::logs(a), "fleet refresh (heartbeat)"), 1);
  EXPECT_EQ(Requests(kFleetPath).size(), 4u);
}

// The update the provider records (what GET /update shows) for an
// announcement: a server-relative URL on the server's scheme and host.
TEST_F(Enrol, AServerUpdateRecordsItsURLOnTheServersHost) {
  struct Case {
    const char* serverURL;
    const char* url;
    const char* recorded;
  };
  const Case cases[] = {
      {"wss://127.0.0.1:8443", "/downloads/x.exe", "https://127.0.0.1:8443/downloads/x.exe"},
      {"ws://127.0.0.1:3000/pm-agents?x=1", "/downloads/x.exe", "http://127.0.0.1:3000/downloads/x.exe"},
      {"https://127.0.0.1", "/d/x.exe", "https://127.0.0.1/d/x.exe"},
      {"wss://127.0.0.1:8443", "http://127.0.0.1:9/x.exe", "http://127.0.0.1:9/x.exe"},
      {"wss://127.0.0.1:8443", "downloads/x.exe", "downloads/x.exe"},
      {"not a url", "/downloads/x.exe", "/downloads/x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverURL) + " " + c.url);
    AgentBed one;
    one.opts.host.interfaces = &none;
    one.cfg.ServerURL = c.serverURL;
    Agent& a = one.Make();
    ASSERT_FALSE(a.Start());
    // The clock stands still: the apply 4 s later never comes.
    Access::dispatch(a, "agent:update", json{{"version", "9.9.9"}, {"url", c.url}, {"sha256", "ab"}}.dump());
    const json got = Local(a, "/update");
    EXPECT_EQ(got["available"], true) << got.dump();
    EXPECT_EQ(got["version"], "9.9.9");
    EXPECT_EQ(got["url"], c.recorded);
    EXPECT_EQ(got["sha256"], "ab");
  }
}

TEST_F(Enrol, AServerUpdateJoinsARelativeURLToTheServerAndFallsBackToTheLegacyUpdater) {
  // The link is not started: the URL is only joined to serverUrl.
  bed.opts.host.interfaces = &none;
  bed.cfg.ServerURL = "wss://127.0.0.1:1";
  Agent& a = bed.Make();
  Access::dispatch(a, "agent:update", R"({"version":"9.9.9","url":"/downloads/x.exe","sha256":"ab"})");
  EXPECT_EQ(CountLines(Access::logs(a), "agent:update: v9.9.9 disponível — o serviço vai aplicar"), 1);
  // Nothing happens before 4 s.
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(3s);
  ASSERT_TRUE(bed.clock->Settle(1));
  EXPECT_EQ(CountLines(Access::logs(a), "agent:update: v1 a aplicar"), 0);
  bed.clock->Advance(1s);
  ASSERT_TRUE(WaitLine("agent:update: FALHOU: updater: download failed: "));
  EXPECT_EQ(CountLines(Access::logs(a), "agent:update: v1 a aplicar v2.4.7 → v9.9.9"), 1);
  EXPECT_EQ(CountLines(Access::logs(a), "updater: downloading v9.9.9 → https://127.0.0.1:1/downloads/x.exe"), 1);
  EXPECT_EQ(CountLines(Access::logs(a), "agent:update: o serviço não conseguiu lançar o atualizador: "), 1);
}

// The server's default ping settings (every 25 s, 20 s to answer) and a
// catalog endpoint that stalls 30 s: the refresh runs beside the reader, so
// the ping that comes during it is answered and the session lives on. A
// notice that comes while one refresh runs gives one more after it.
TEST_F(Enrol, ACatalogRefreshLongerThanThePingTimeoutKeepsTheSession) {
  bed.opts.host.interfaces = &none;
  bed.cfg.AgentToken = "tok-1";
  ASSERT_FALSE(Route("/print-fleet/catalog/profiles", kCatalog, 30000));
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitConnects(1));
  // 5 s before the server's next ping.
  ASSERT_FALSE(
      server->Command({{"cmd", "emitBeforePing"}, {"event", "agent:catalog:refresh"}, {"leadMs", 5000}}).error());
  for (int i = 0; i < 2000 && Requests("/print-fleet/catalog/profiles").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Requests("/print-fleet/catalog/profiles").size(), 1u);
  ASSERT_FALSE(Route("/print-fleet/catalog/profiles", kCatalog));
  ASSERT_FALSE(server->Emit("agent:catalog:refresh", nullptr));
  ASSERT_FALSE(server->Emit("agent:catalog:refresh", nullptr));
  // The store's client gives up after 30 s itself: the stalled refresh may
  // end either way; the one after it gets the catalog.
  ASSERT_TRUE(WaitLine("catalog refresh (server notice)", 2, 60s)) << ::testing::PrintToString(Access::logs(a));
  EXPECT_GE(CountLines(Access::logs(a), "catalog refresh (server notice): version 3"), 1);
  EXPECT_EQ(Requests("/print-fleet/catalog/profiles").size(), 2u);
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(server->Live(), 1);
  EXPECT_EQ(CountLines(Access::logs(a), "disconnected"), 0);
}

}  // namespace
}  // namespace corvane::svc

namespace corvane::svc {
namespace {

TEST(Relaunch, TheHelpersArgumentListAndItsLogText) {
  struct Case {
    const char* name;
    bool asService;
    std::vector<std::string> own;
    std::vector<std::string> argv;
    std::string logText;
  };
  const std::string exe = "/opt/Corvane Agent/CorvaneService.exe";
  const Case cases[] = {
      {"process mode, no arguments: the command ends with the quoted executable",
       false,
       {},
       {exe},
       "\"/opt/Corvane Agent/CorvaneService.exe\""},
      {"process mode keeps its arguments unchanged and in order",
       false,
       {"-config=/a b/c.json", "", "x&y|z"},
       {exe, "-config=/a b/c.json", "", "x&y|z"},
       "\"/opt/Corvane Agent/CorvaneService.exe\" \"-config=/a b/c.json\" \"\" x&y|z"},
      {"service mode starts the service through this executable",
       true,
       {"-ignored"},
       {exe, "-config", "/etc/corvane/config.json", "-action", "start"},
       "\"/opt/Corvane Agent/CorvaneService.exe\" -config /etc/corvane/config.json -action start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = detail::relaunchCommand(c.asService, exe, c.own, "/etc/corvane/config.json");
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(quoteArgs(argv), c.logText);
  }
  EXPECT_EQ(quoteArgs({"a\tb", "plain"}), "\"a\tb\" plain");
}

TEST(Relaunch, UnderSystemdTheHelperStartsTheServiceOnlyOnceTheOldProcessHasEnded) {
  EXPECT_EQ(detail::systemdRelaunchScript(
                {"/opt/Corvane Agent/CorvaneService.exe", "-config", "/etc/it's/config.json", "-action", "start"}),
            "timeout 60 cat <&3 >/dev/null 2>&1\n"
            "exec 3<&-\n"
            "exec '/opt/Corvane Agent/CorvaneService.exe' '-config' '/etc/it'\\''s/config.json' '-action' 'start'\n");

  // The script run as the scope runs it: descriptor 3 is the pipe whose
  // other end the old process (here a sleep) holds alone.
  testing::TempDir dir{"corvane-relaunch"};
  const std::string started = dir.File("started");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  platform::DetachOptions asChild;
  asChild.Via = platform::DetachVia::Direct;
  asChild.Child = true;
  asChild.InheritFD = ends[1];
  auto old = platform::StartDetached({"/bin/sleep", {"60"}, ""}, asChild);
  asChild.InheritFD = ends[0];
  auto helper = platform::StartDetached(
      {"/bin/sh",
       {"-c", detail::systemdRelaunchScript({"/bin/sh", "-c", "echo started >" + platform::ShellQuote(started)})},
       ""},
      asChild);
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_TRUE(helper) << helper.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(started)) << "started while the old process ran";
  kill(*old, SIGKILL);
  waitpid(*old, nullptr, 0);
  int status = -1;
  waitpid(*helper, &status, 0);  // once its program has run
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(started));
}

TEST(Relaunch, AFailedRunModeCheckIsLoggedAndTakenAsService) {
  auto sink = std::make_shared<base::MemorySink>();
  const base::Logger log("[agent] ", sink);
  EXPECT_TRUE(detail::serviceMode(log, true));
  EXPECT_FALSE(detail::serviceMode(log, false));
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_TRUE(detail::serviceMode(log, base::New("open /proc/self/cgroup: Permission denied")));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "restart: não foi possível detetar o modo de execução (open /proc/self/cgroup: Permission denied) — a "
      "assumir serviço"))
      << lines[0];
}

}  // namespace
}  // namespace corvane::svc

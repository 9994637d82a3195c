// The started agent's local API driven over HTTP, with the stand-in
// management server on the other side of the link: nicknames and ignores
// acknowledged as scripted (at once, held back, never), the fleet and
// support endpoints, and the records the tray reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "httpclient/httpclient.h"
#include "svc/mgmt_test_util.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kFleetPath = "/print-fleet/agent/fleet";
constexpr const char* kSupportPath = "/print-fleet/agent/support/session";
constexpr const char* kNoLink = "sem conexão com o servidor — tente novamente em instantes";

json fleetWith(const std::string& version, json devices) { return {{"version", version}, {"devices", devices}}; }

const json kDevices = json::array({
    {{"deviceId", "d1"}, {"ip", "10.0.0.5"}, {"nickname", "Sala 1"}, {"updatedAt", "2024-05-01T10:00:00Z"}},
    {{"deviceId", "d2"}, {"ip", " 10.0.0.9 "}, {"updatedAt", "2024-05-01T10:00:00Z"}},
    {{"deviceId", "d3"}, {"updatedAt", "2024-05-01T10:00:00Z"}},
});

struct Reply {
  int status = 0;
  json body;
  std::string text;
};

class LocalAPI : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(ServeFleet(fleetWith("7", kDevices)));
    bed.cfg.AgentToken = "tok-1";
    bed.opts.host.userName = [] { return base::Result<std::string>(std::string("maria")); };
  }

  void StartAgent() {
    Agent& a = bed.Make();
    ASSERT_FALSE(a.Start());
    port = Access::apiPort(a);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(WaitLink(true));
    Access::refreshFleet(a, "after register");
  }

  Agent& agent() { return *bed.agent; }

  // The server's answer to every `method` `path` from now on.
  base::Error Serve(const std::string& method, const std::string& path, int status, const json& body) {
    return server->Command({{"cmd", "http"}, {"method", method}, {"path", path}, {"status", status}, {"body", body}})
        .error();
  }
  base::Error ServeFleet(const json& fleet) { return Serve("GET", kFleetPath, 200, fleet); }

  // Waits (real time) until the agent's side of the link is up or down.
  bool WaitLink(bool up) {
    for (int i = 0; i < 400; ++i) {
      if (Access::connected(agent()) == up && (!up || server->Live() == 1)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Waits (real time) until `n` log lines hold `text`.
  bool WaitLog(const std::string& text, int n = 1) {
    for (int i = 0; i < 400; ++i) {
      if (CountLines(Access::logs(agent()), text) >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  Reply Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    httpclient::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(port) + path;
    if (!body.is_null()) req.Body = body.dump();
    auto got = http.Do(base::Context::WithTimeout({}, 30s), req);
    if (!got) {
      ADD_FAILURE() << method << " " << path << ": " << got.error();
      return {};
    }
    Reply r{got->Status, nullptr, got->Body};
    if (auto j = base::ParseJSON(got->Body)) r.body = *j;
    return r;
  }

  // The nickname of a device as GET /fleet shows it; "<absent>" when the
  // device is not listed, "<null>" when it has none.
  std::string NicknameOf(const std::string& id) {
    const Reply fleet = Call("GET", "/fleet");
    for (const auto& d : fleet.body["devices"]) {
      if (d["deviceId"] == id) return d["nickname"].is_null() ? "<null>" : d["nickname"].get<std::string>();
    }
    return "<absent>";
  }

  std::vector<json> Sent(const std::string& event) {
    std::vector<json> out;
    for (const auto& e : server->Events(event)) out.push_back(e.data);
    return out;
  }

  httpclient::Client http;
  uint16_t port = 0;
};

TEST_F(LocalAPI, StatusAndMachineDescribeTheRunningAgent) {
  StartAgent();
  bed.clock->Advance(5s);
  Reply st = Call("GET", "/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["version"], "2.4.7");
  EXPECT_EQ(st.body["connected"], true);
  EXPECT_EQ(st.body["agentId"], "inst-1");
  EXPECT_EQ(st.body["uptime"], "0h 0m 5s");
  EXPECT_EQ(st.body["lastHeartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st.body["collector"], true);

  Reply m = Call("GET", "/machine");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body, (json{{"hostname", "pc-test"}, {"localIp", "127.0.0.1"}, {"osVersion", osVersion()}}));
  EXPECT_THAT(m.body["osVersion"].get<std::string>(), StartsWith("linux/"));

  EXPECT_TRUE(WaitLog("fleet refresh (after register): v7, 3 dispositivos"));
  auto reqs = server->Command({{"cmd", "requests"}, {"path", kFleetPath}});
  ASSERT_TRUE(reqs);
  ASSERT_EQ((*reqs)["requests"].size(), 1u);
  EXPECT_EQ((*reqs)["requests"][0]["headers"]["authorization"], "Bearer tok-1");
}

TEST_F(LocalAPI, FleetRefreshFailuresAreLoggedWithTheReason) {
  StartAgent();
  ASSERT_FALSE(Serve("GET", kFleetPath, 500, " boom "));
  Access::refreshFleet(agent(), "heartbeat");
  EXPECT_EQ(CountLines(Access::logs(agent()), "fleet refresh (heartbeat) failed: fleet HTTP 500: boom"), 1);
  EXPECT_EQ(NicknameOf("d1"), "Sala 1");  // the held list stays
}

TEST_F(LocalAPI, NicknamesAreAppliedAtOnceAndRolledBackToTheServersValueOnRefusal) {
  StartAgent();
  struct Case {
    const char* name;
    json ack;
    std::string sent;
    json wantPayload;       // the "nickname" the server received
    const char* wantLocal;  // as GET /fleet shows it afterwards
    const char* wantLog;
  };
  const Case cases[] = {
      {"refused: the server's nickname wins",
       {{"deviceId", "d1"}, {"applied", false}, {"nickname", " Sala 2 "}},
       "  Sala 3 ",
       "Sala 3",
       "Sala 2",
       "apelido: servidor recusou \"Sala 3\" para device=d1 (mais recente no painel) — local volta a \"Sala 2\""},
      {"accepted",
       {{"deviceId", "d1"}, {"applied", true}, {"nickname", "Recepção"}},
       "Recepção",
       "Recepção",
       "Recepção",
       "apelido enviado: device=d1 nickname=\"Recepção\""},
      {"blanks clear it",
       {{"deviceId", "d1"}, {"applied", true}, {"nickname", nullptr}},
       "   ",
       nullptr,
       "<null>",
       "apelido enviado: device=d1 nickname=\"\""},
      {"refused with null: cleared",
       {{"deviceId", "d1"}, {"applied", false}, {"nickname", nullptr}},
       "Sala 4",
       "Sala 4",
       "<null>",
       "local volta a \"\""},
      {"an unexpected ack leaves the local value", "oops", "Sala 5", "Sala 5", "Sala 5",
       "apelido: ack inesperado para device=d1: \"oops\""},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server->Reply("agent:device:nickname", json::array({{{"ack", c.ack}}})));
    const int before = CountLines(Access::logs(agent()), c.wantLog);
    Reply r = Call("POST", "/fleet/nickname", {{"deviceId", " d1 "}, {"nickname", c.sent}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"ok", true}}));
    EXPECT_EQ(NicknameOf("d1"), c.wantLocal);
    EXPECT_EQ(CountLines(Access::logs(agent()), c.wantLog), before + 1);
    auto payloads = Sent("agent:device:nickname");
    ASSERT_EQ(payloads.size(), static_cast<size_t>(++sent));
    EXPECT_EQ(payloads.back()["deviceId"], "d1");
    EXPECT_EQ(payloads.back()["nickname"], c.wantPayload);
    EXPECT_EQ(payloads.back()["updatedAt"], bed.clock->Now().UTC().RFC3339());
  }
  EXPECT_EQ(CountLines(Access::logs(agent()), "ainda pendente"), 0);  // every ack came within the wait
}

TEST_F(LocalAPI, NicknameChecksComeBeforeTheLinkAndRefuseWithTheUsersText) {
  StartAgent();
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  ASSERT_FALSE(server->Reply("agent:device:nickname", json::array({{{"ack", {{"applied", true}}}}})));

  Reply tooLong = Call("POST", "/fleet/nickname", {{"deviceId", "d1"}, {"nickname", sixty + "ã"}});
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, (json{{"ok", false}, {"message", "apelido excede 60 caracteres"}}));
  Reply noID = Call("POST", "/fleet/nickname", {{"deviceId", ""}, {"nickname", "x"}});
  EXPECT_EQ(noID.body["message"], "deviceId é obrigatório");
  EXPECT_EQ(Call("POST", "/fleet/nickname", {{"deviceId", "d1"}, {"nickname", sixty}}).status, 200);
  EXPECT_EQ(NicknameOf("d1"), sixty);

  ASSERT_FALSE(server->Down());
  ASSERT_TRUE(WaitLink(false));
  Reply down = Call("POST", "/fleet/nickname", {{"deviceId", "d1"}, {"nickname", "Sala 7"}});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body, (json{{"ok", false}, {"message", kNoLink}}));
  EXPECT_EQ(NicknameOf("d1"), sixty);  // untouched
  Reply ignoreDown = Call("POST", "/fleet/ignore", {{"deviceId", "d1"}});
  EXPECT_EQ(ignoreDown.body, (json{{"ok", false}, {"message", kNoLink}}));
}

// The caller stops waiting after 3 s on the agent's clock; the ack is
// handled whenever it comes, once.
class LateAck : public LocalAPI {
 protected:
  // POSTs the nickname on a thread of its own, waits until the server
  // holds the ack and the caller waits on the clock, moves the clock past
  // the 3 s and returns the reply.
  Reply PostHeld(const std::string& id, const std::string& nick) {
    EXPECT_FALSE(
        server->Reply("agent:device:nickname",
                      json::array({{{"ackHeld", {{"deviceId", id}, {"applied", false}, {"nickname", "Painel"}}}}})));
    const int count = static_cast<int>(server->Events("agent:device:nickname").size());
    Reply r;
    std::thread post([&] { r = Call("POST", "/fleet/nickname", {{"deviceId", id}, {"nickname", nick}}); });
    EXPECT_FALSE(server->WaitEvents("agent:device:nickname", count + 1, 10s));
    EXPECT_TRUE(WaitLog("apelido enviado: device=" + id));
    EXPECT_TRUE(bed.clock->Settle(2));  // the main loop and the waiting caller
    bed.clock->Advance(3s);
    post.join();
    return r;
  }

  int Release() {
    auto r = server->Command({{"cmd", "release"}, {"event", "agent:device:nickname"}});
    return r ? (*r)["released"].get<int>() : -1;
  }
};

TEST_F(LateAck, ARefusalThatArrivesAfterTheReplyIsAppliedOnce) {
  StartAgent();
  Reply r = PostHeld("d1", "Sala 9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(CountLines(Access::logs(agent()),
                       "apelido: ack do servidor ainda pendente para device=d1 — aplica-se quando chegar"),
            1);
  EXPECT_EQ(NicknameOf("d1"), "Sala 9");

  ASSERT_EQ(Release(), 1);
  ASSERT_TRUE(WaitLog("servidor recusou \"Sala 9\" para device=d1"));
  EXPECT_EQ(NicknameOf("d1"), "Painel");
  EXPECT_EQ(CountLines(Access::logs(agent()), "servidor recusou"), 1);
}

TEST_F(LateAck, ALateRefusalDoesNotBringBackADeviceTheRefreshRemoved) {
  StartAgent();
  EXPECT_EQ(PostHeld("d2", "Corredor").status, 200);
  ASSERT_FALSE(ServeFleet(fleetWith("8", json::array({kDevices[0]}))));
  Access::refreshFleet(agent(), "heartbeat");
  ASSERT_EQ(NicknameOf("d2"), "<absent>");

  ASSERT_EQ(Release(), 1);
  ASSERT_TRUE(WaitLog("servidor recusou \"Corredor\" para device=d2"));
  EXPECT_EQ(NicknameOf("d2"), "<absent>");
  EXPECT_EQ(Call("GET", "/fleet").body["devices"].size(), 1u);
}

TEST_F(LateAck, ALinkLostBeforeTheAckKeepsTheLocalValue) {
  StartAgent();
  EXPECT_EQ(PostHeld("d1", "Sala 10").status, 200);
  ASSERT_FALSE(server->Disconnect());
  ASSERT_TRUE(WaitLog("apelido: sem ack do servidor para device=d1 ("));
  EXPECT_TRUE(WaitLog("— fica o valor local até ao próximo pull"));
  EXPECT_EQ(NicknameOf("d1"), "Sala 10");
}

TEST_F(LocalAPI, IgnoreRefusalsGiveTheUsersTextAndChangeNothing) {
  StartAgent();
  struct Case {
    const char* name;
    json ack;
    const char* want;
  };
  const Case cases[] = {
      {"not this company's",
       {{"deviceId", "d1"}, {"applied", false}, {"reason", "NOT_FOUND"}},
       "O servidor não reconhece esta impressora nesta empresa."},
      {"linked to an asset",
       {{"deviceId", "d1"}, {"applied", false}, {"reason", "DEVICE_LINKED_TO_ASSET"}},
       "Esta impressora está vinculada a um ativo faturado. Peça ao operador para desvincular no painel antes de "
       "ignorar."},
      {"another reason",
       {{"deviceId", "d1"}, {"applied", false}, {"reason", "QUOTA"}},
       "O servidor recusou ignorar esta impressora (QUOTA)."},
      {"no reason", {{"deviceId", "d1"}, {"applied", false}}, "O servidor recusou ignorar esta impressora ()."},
      {"not an object", "sim", "resposta inesperada do servidor"},
      {"applied of the wrong type", {{"applied", "true"}}, "resposta inesperada do servidor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server->Reply("agent:device:ignore", json::array({{{"ack", c.ack}}})));
    Reply r = Call("POST", "/fleet/ignore", {{"deviceId", " d1 "}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"ok", false}, {"message", c.want}}));
    EXPECT_EQ(NicknameOf("d1"), "Sala 1");
    EXPECT_EQ(Sent("agent:device:ignore").back(), (json{{"deviceId", "d1"}}));
  }
  EXPECT_EQ(CountLines(Access::logs(agent()), "ignorar: servidor recusou device=d1 (DEVICE_LINKED_TO_ASSET)"), 1);
  EXPECT_EQ(CountLines(Access::logs(agent()), "ignorar: ack inesperado para device=d1: \"sim\""), 1);

  // No ack: the link is lost while the agent waits.
  ASSERT_FALSE(server->Reply("agent:device:ignore", json::array({{{"ackHeld", {{"applied", true}}}}})));
  const size_t count = server->Events("agent:device:ignore").size();
  Reply r;
  std::thread post([&] { r = Call("POST", "/fleet/ignore", {{"deviceId", "d1"}}); });
  EXPECT_FALSE(server->WaitEvents("agent:device:ignore", static_cast<int>(count + 1), 10s));
  ASSERT_FALSE(server->Disconnect());
  post.join();
  EXPECT_EQ(r.body, (json{{"ok", false}, {"message", "o servidor não respondeu — tente novamente em instantes"}}));
  EXPECT_EQ(CountLines(Access::logs(agent()), "ignorar: sem ack do servidor para device=d1: "), 1);
  EXPECT_EQ(NicknameOf("d1"), "Sala 1");
}

TEST_F(LocalAPI, AnAcceptedIgnoreDropsTheDeviceAndForgetsItsAddressHere) {
  StartAgent();
  const base::Time t = bed.clock->Now();
  Access::add(agent(), "10.0.0.9", "Brother", t);
  Access::add(agent(), "10.0.0.10", "HP", t);
  ASSERT_FALSE(server->Reply("agent:device:ignore", json::array({{{"ack", {{"applied", true}}}}})));

  Reply r = Call("POST", "/fleet/ignore", {{"deviceId", "d2"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  EXPECT_EQ(NicknameOf("d2"), "<absent>");
  Reply printers = Call("GET", "/printers");
  ASSERT_EQ(printers.body.size(), 1u);
  EXPECT_EQ(printers.body[0]["ip"], "10.0.0.10");
  EXPECT_EQ(CountLines(Access::logs(agent()),
                       "ignorar: device=d2 ignorado no servidor (ip=\"10.0.0.9\" esquecido "
                       "localmente)"),
            1);
  EXPECT_EQ(CountLines(Access::logs(agent()), "forget-local: ip=10.0.0.9"), 1);

  // A device without an address leaves the cache and forgets nothing.
  EXPECT_EQ(Call("POST", "/fleet/ignore", {{"deviceId", "d3"}}).status, 200);
  EXPECT_EQ(NicknameOf("d3"), "<absent>");
  EXPECT_EQ(CountLines(Access::logs(agent()), "ignorar: device=d3 ignorado no servidor (ip=\"\" esquecido"), 1);
  EXPECT_EQ(Call("GET", "/printers").body.size(), 1u);
}

TEST_F(LocalAPI, SupportRequestsCarryTheMachineRecordAndMapTheServersRefusals) {
  StartAgent();
  ASSERT_FALSE(
      Serve("POST", kSupportPath, 201, {{"url", "https://chat/1"}, {"ticketId", "T1"}, {"protocol", "2024-1"}}));
  const json form = {{"deviceId", " d1 "}, {"userName", "Ana"},         {"userIdentifier", "ana@x.pt"},
                     {"category", "JAM"},  {"description", "encravou"}, {"queueError", " fila parada "}};
  Reply ok = Call("POST", "/support", form);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, (json{{"ok", true}, {"url", "https://chat/1"}, {"ticketId", "T1"}, {"protocol", "2024-1"}}));
  EXPECT_EQ(CountLines(Access::logs(agent()), "support ticket aberto: T1 (protocolo 2024-1)"), 1);

  json plain = form;
  plain.erase("queueError");
  plain["deviceId"] = "  ";
  EXPECT_EQ(Call("POST", "/support", plain).status, 201);

  auto reqs = server->Command({{"cmd", "requests"}, {"path", kSupportPath}});
  ASSERT_TRUE(reqs);
  ASSERT_EQ((*reqs)["requests"].size(), 2u);
  auto first = base::ParseJSON((*reqs)["requests"][0]["body"].get<std::string>());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["deviceId"], "d1");
  EXPECT_EQ((*first)["machine"],
            (json{{"hostname", "pc-test"}, {"user", "maria"}, {"os", osVersion()}, {"queueError", "fila parada"}}));
  auto second = base::ParseJSON((*reqs)["requests"][1]["body"].get<std::string>());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->contains("deviceId"));
  EXPECT_EQ((*second)["machine"], (json{{"hostname", "pc-test"}, {"user", "maria"}, {"os", osVersion()}}));

  struct Case {
    int serverStatus;
    json serverBody;
    int want;
    json wantBody;
  };
  const Case cases[] = {
      {409,
       json::object(),
       409,
       {{"ok", false}, {"code", "SUPPORT_NOT_CONFIGURED"}, {"message", "Suporte ainda não configurado pela empresa"}}},
      {429,
       json::object(),
       429,
       {{"ok", false}, {"code", "SUPPORT_RATE_LIMIT"}, {"message", "Limite de chamados atingido — aguarde uma hora"}}},
      {500, " caiu ", 502, {{"ok", false}, {"message", "suporte HTTP 500: caiu"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverStatus);
    ASSERT_FALSE(Serve("POST", kSupportPath, c.serverStatus, c.serverBody));
    Reply r = Call("POST", "/support", form);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.body, c.wantBody);
  }
  EXPECT_EQ(CountLines(Access::logs(agent()), "support request failed: SUPPORT_RATE_LIMIT"), 1);
}

TEST_F(LocalAPI, LogsPrintersScansAndActionsAsTheTrayReadsThem) {
  StartAgent();
  for (int i = 0; i < 55; ++i) Access::log(agent(), "WARN bandeja " + std::to_string(i));
  Reply logs = Call("GET", "/logs?lines=50&level=warn");
  ASSERT_EQ(logs.status, 200);
  ASSERT_EQ(logs.body.size(), 50u);
  for (const auto& e : logs.body) EXPECT_EQ(e["level"], "WARN");
  EXPECT_EQ(logs.body[49]["message"].get<std::string>().find("WARN bandeja 54") != std::string::npos, true);
  EXPECT_TRUE(Call("GET", "/logs?level=WARNING").body.is_null());

  const base::Time t = bed.clock->Now();
  for (const char* ip : {"10.0.0.10", "10.0.0.9", "10.0.0.100"}) Access::add(agent(), ip, "", t);
  Reply printers = Call("GET", "/printers");
  ASSERT_EQ(printers.body.size(), 3u);
  EXPECT_EQ(printers.body[0]["ip"], "10.0.0.9");
  EXPECT_EQ(printers.body[1]["ip"], "10.0.0.10");
  EXPECT_EQ(printers.body[0]["status"], "unknown");

  Reply scan = Call("POST", "/scan");
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(scan.body["message"], "Varredura iniciada");
  EXPECT_EQ(scan.body["scan"]["source"], "tray");
  // Once the tray's scan is over, one of the server's runs: the tray's next is refused.
  // (Nothing but loopback answers here, so the scan's two /24s are unreachable
  // and it ends soon; a loaded machine still gets half a minute.)
  for (int i = 0; i < 6000 && agent().ScanStatus().Running; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Access::tryStartScan(agent(), "server", bed.clock->Now()));
  Reply refused = Call("POST", "/scan");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["running"], true);
  EXPECT_EQ(refused.body["message"], "varredura já em curso");
  EXPECT_EQ(refused.body["scan"]["source"], "server");

  Reply action = Call("POST", "/action", {{"ip", "10.0.0.9"}, {"action", {{"key", "reboot"}}}});
  EXPECT_EQ(action.status, 403);
  EXPECT_EQ(action.text, "local actions are disabled (set localActions: true in config.json)\n");

  Reply update = Call("GET", "/update");
  EXPECT_EQ(update.body, (json{{"available", false}, {"managedByService", true}}));
}

TEST_F(LocalAPI, ShutdownEndsTheWorkAndTheLinkWhileTheAPIKeepsAnswering) {
  StartAgent();
  Access::provider(agent()).Shutdown();
  EXPECT_EQ(CountLines(Access::logs(agent()), "API: shutdown requested"), 1);
  ASSERT_TRUE(WaitLink(false));
  Reply st = Call("GET", "/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body["connected"], false);
  EXPECT_EQ(Call("POST", "/fleet/nickname", {{"deviceId", "d1"}, {"nickname", "Sala 8"}}).body["message"], kNoLink);
  EXPECT_EQ(NicknameOf("d1"), "Sala 1");
}

}  // namespace
}  // namespace corvane::svc
